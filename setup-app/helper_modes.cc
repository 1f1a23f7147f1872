// The helper modes' handlers, each in the library that owns its flow.
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/clients/opencode/opencode_launch.h"
#include "setup-app/clients/pi/pi_configuration.h"
#include "setup-app/clients/claude/release_diagnostic.h"
#include "setup-app/entry.h"
#include "setup-app/core/failures.h"

namespace setupapp {

// Fills every HelperModes slot with a lambda that forwards to this build's client library function
// of the same name, so dispatchHelperMode reaches the real handlers.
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
  // Both key slots return the key text the library function gives; AnswerKey prints it, or reports
  // a thrown failure as one OLVENRAY_AUTH_ERROR line.
  m.claudeKey = [](const std::string& grant) { return claudeKey(grant); };
  m.teamKey = [](const std::string& grant) { return teamKey(grant); };
  m.runTeamPi = [](const std::string& grant, const std::string& model, const std::vector<std::string>& args) {
    runTeamPi(grant, model, args);
  };
  m.runLocalPi = [](const std::string& grant, const std::string& model, const std::vector<std::string>& args) {
    runLocalPi(grant, model, args);
  };
  // The diagnostic's result passes straight through: none when the words are not its command line,
  // otherwise the exit status that dispatchHelperMode returns.
  m.runClaudeReleaseDiagnosticCLIIfRequested = [](const std::vector<std::string>& words, std::ostream& out,
                                                  std::ostream& err) {
    return runClaudeReleaseDiagnosticCLIIfRequested(words, out, err);
  };
  return m;
}

}  // namespace setupapp
