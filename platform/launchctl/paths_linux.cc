#include "platform/launchctl/launchctl.h"

namespace platform::launchd {

// Never a launchctl found on PATH: only the build's own stand-in.
const char* LaunchctlPath() { return OLVENRAY_LAUNCHCTL_STANDIN; }

}  // namespace platform::launchd
