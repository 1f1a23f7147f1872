// Legacy relay: the mode chosen when no other applies.
#include "base/log.h"
#include "device-agent/modes.h"

namespace deviceagent {

base::Error runLegacyRelay(const std::string& control_plane, const std::string& runtime, const std::string& model,
                           const std::string& relay_token) {
  if (control_plane.empty() || runtime.empty() || model.empty() || relay_token.empty()) {
    base::LogFatal("control-plane, runtime, model, and OLVENRAY_RELAY_TOKEN are required");
  }
  modeUnavailable("legacy relay");
}

}  // namespace deviceagent
