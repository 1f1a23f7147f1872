// The system's own measuring tools.
#include "platform/probes/tool_paths.h"

namespace platform::probes {

const char* SysctlPath() { return "/usr/sbin/sysctl"; }
const char* VmStatPath() { return "/usr/bin/vm_stat"; }
const char* SwVersPath() { return "/usr/bin/sw_vers"; }
const char* LsofPath() { return "/usr/sbin/lsof"; }

}  // namespace platform::probes
