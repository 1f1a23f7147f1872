// The helper modes' handlers in this build. Each one not built yet fails the
// way its mode reports a failure, so a calling tool sees an orderly refusal.
#include "setup-app/clients/key_helpers.h"
#include "setup-app/clients/opencode_launch.h"
#include "setup-app/clients/pi_configuration.h"
#include "setup-app/entry.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

std::optional<int> ReleaseDiagnosticUnavailable(const std::vector<std::string>& words, std::ostream&,
                                                std::ostream& err) {
  if (words.size() < 2 || words[1] != "--claude-release-diagnostic") return std::nullopt;
  if (words.size() != 4) {
    err << "Usage: OlvenraySetup --claude-release-diagnostic SETTINGS PROJECT\n";
    return 2;
  }
  err << "Claude Code release diagnostic failed: The release diagnostic is not available in this build.\n";
  return 1;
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
  m.runTeamPi = [](const std::string& grant, const std::string& model, const std::vector<std::string>& args) {
    runTeamPi(grant, model, args);
  };
  m.runLocalPi = [](const std::string& grant, const std::string& model, const std::vector<std::string>& args) {
    runLocalPi(grant, model, args);
  };
  m.runClaudeReleaseDiagnosticCLIIfRequested = ReleaseDiagnosticUnavailable;
  return m;
}

}  // namespace setupapp
