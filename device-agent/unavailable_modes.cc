// Modes not in this build yet. Each is removed from here when its own file
// lands.
#include "device-agent/modes.h"

namespace deviceagent {

base::Error runCloudVM(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                       const std::string&) {
  modeUnavailable("cloud VM agent");
}

}  // namespace deviceagent
