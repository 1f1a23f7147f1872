// The helper modes' handlers in this build. Each one not built yet fails the
// way its mode reports a failure, so a calling tool sees an orderly refusal.
#include "setup-app/clients/key_helpers.h"
#include "setup-app/clients/opencode_launch.h"
#include "setup-app/clients/release_diagnostic.h"
#include "setup-app/entry.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

[[noreturn]] void Unavailable() {
  throw ClaudeSetupFailure("This helper mode is not available in this build.");
}

}  // namespace

HelperModes DefaultHelperModes() {
  HelperModes m;
  m.runProjectOpenCode = [](const std::string& project, const std::vector<std::string>& args) {
    runProjectOpenCode(project, args);
  };
  m.runLocalOpenCode = [](const std::string& grant, const std::vector<std::string>& args) {
    runLocalOpenCode(grant, args);
  };
  m.runTeamOpenCode = [](const std::string& grant, const std::vector<std::string>& args) {
    runTeamOpenCode(grant, args);
  };
  m.claudeKey = [](const std::string& grant) { return claudeKey(grant); };
  m.teamKey = [](const std::string& grant) { return teamKey(grant); };
  m.runTeamPi = [](const std::string&, const std::string&, const std::vector<std::string>&) { Unavailable(); };
  m.runLocalPi = [](const std::string&, const std::string&, const std::vector<std::string>&) { Unavailable(); };
  m.runClaudeReleaseDiagnosticCLIIfRequested = [](const std::vector<std::string>& words, std::ostream& out,
                                                  std::ostream& err) {
    return runClaudeReleaseDiagnosticCLIIfRequested(words, out, err);
  };
  return m;
}

}  // namespace setupapp
