#include "platform/launchctl/launchctl.h"

namespace platform::launchd {

#if defined(__APPLE__)
const char* LaunchctlPath() { return "/bin/launchctl"; }
#else
// Never a launchctl found on PATH: only the build's own stand-in.
const char* LaunchctlPath() { return OLVENRAY_LAUNCHCTL_STANDIN; }
#endif

}  // namespace platform::launchd
