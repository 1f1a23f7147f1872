/*
 * On macOS the launchctl program is always the system's own, at a fixed path.
 */
#include "platform/launchctl/launchctl.h"

namespace platform::launchd {

const char* LaunchctlPath() { return "/bin/launchctl"; }

}  // namespace platform::launchd
