// Modes not in this build yet. Each is removed from here when its own file
// lands.
#include "device-agent/modes.h"

namespace deviceagent {

base::Error runDeviceService(const std::string&, const std::string&, const std::string&) {
  modeUnavailable("background device service");
}
void runClaimedAgent(const std::string&, const std::string&, const std::string&, std::chrono::nanoseconds,
                     std::chrono::nanoseconds, std::chrono::nanoseconds) {
  modeUnavailable("foreground agent");
}

}  // namespace deviceagent
