#pragma once
// The entry point: helper modes for coding tools, chosen from the command
// line alone, or the windowed app.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace setupapp {

// The handlers of the helper modes. The launchers (OpenCode, Pi) return only
// by failing: on success they replace the process. A failure is thrown.
struct HelperModes {
  // The project directory (word 2 standardised, its links resolved) and
  // words 3 onward, OpenCode's.
  std::function<void(const std::string& directory, const std::vector<std::string>& args)> runProjectOpenCode;
  std::function<void(const std::string& grant, const std::vector<std::string>& args)> runLocalOpenCode;
  std::function<void(const std::string& grant, const std::vector<std::string>& args)> runTeamOpenCode;
  std::function<std::string(const std::string& grant)> claudeKey;
  std::function<std::string(const std::string& grant)> teamKey;
  std::function<void(const std::string& grant, const std::string& model, const std::vector<std::string>& args)>
      runTeamPi;
  std::function<void(const std::string& grant, const std::string& model, const std::vector<std::string>& args)>
      runLocalPi;
  // None when the command line is not the diagnostic's, else its exit status.
  std::function<std::optional<int>(const std::vector<std::string>& words, std::ostream& out, std::ostream& err)>
      runClaudeReleaseDiagnosticCLIIfRequested;
};

// The handlers of this build.
HelperModes DefaultHelperModes();

// The one line a key mode prints for a failure.
void reportCredentialFailure(std::exception_ptr failure, std::ostream& err);

// Chooses a helper mode from the words (word 0 is the program path) and
// runs it: returns its exit status, or nothing for the windowed start.
std::optional<int> dispatchHelperMode(const std::vector<std::string>& words, const HelperModes& modes,
                                      std::ostream& out, std::ostream& err);

// The program's main: a key mode whose key needs no renewal, answered here;
// any other helper mode from the bundle's network library; or the windowed
// app from its window library.
int Main(int argc, char** argv);

}  // namespace setupapp
