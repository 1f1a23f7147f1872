#include "platform/probes/tool_paths.h"

namespace platform::probes {

#if defined(__APPLE__)
const char* SysctlPath() { return "/usr/sbin/sysctl"; }
const char* VmStatPath() { return "/usr/bin/vm_stat"; }
const char* SwVersPath() { return "/usr/bin/sw_vers"; }
const char* LsofPath() { return "/usr/sbin/lsof"; }
#else
// The stand-in tools; never the host's own sysctl, which is another program.
const char* SysctlPath() { return OLVENRAY_STANDIN_TOOLS_DIR "/sysctl"; }
const char* VmStatPath() { return OLVENRAY_STANDIN_TOOLS_DIR "/vm_stat"; }
const char* SwVersPath() { return OLVENRAY_STANDIN_TOOLS_DIR "/sw_vers"; }
const char* LsofPath() { return "/usr/bin/lsof"; }
#endif

const char* BuildArchitecture() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
#error "the device agent is built for x86_64 or arm64 only"
#endif
}

}  // namespace platform::probes
