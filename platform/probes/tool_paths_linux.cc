// The stand-in tools; never the host's own sysctl, which is another program.
#include "platform/probes/tool_paths.h"

namespace platform::probes {

const char* SysctlPath() { return OLVENRAY_STANDIN_TOOLS_DIR "/sysctl"; }
const char* VmStatPath() { return OLVENRAY_STANDIN_TOOLS_DIR "/vm_stat"; }
const char* SwVersPath() { return OLVENRAY_STANDIN_TOOLS_DIR "/sw_vers"; }
const char* LsofPath() { return "/usr/bin/lsof"; }

}  // namespace platform::probes
