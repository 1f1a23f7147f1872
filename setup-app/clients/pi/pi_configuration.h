#pragma once
// Pi is never given a key on disk. Each grant has a private Pi folder whose
// provider points Pi at the service's gateway and names the environment
// variable holding the key, beside a small extension that turns all-text
// message content into plain strings for that provider. The helper modes
// "--local-pi" and "--team-pi" fetch a current key, rewrite the folder, put
// the key, the folder and the telemetry switch into the environment and
// replace this process with Pi; for VS Code a wrapper in the folder runs
// the same mode, and the project's settings name the wrapper.
//
// Failures are thrown: ClaudeSetupFailure with the owner's text, or
// PlatformFailure for a file or JSON error passed up.
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "setup-app/clients/executables.h"
#include "setup-app/clients/credentials/key_helpers.h"

namespace setupapp {

// The providers of the two kinds of grant.
struct PiProvider {
  std::string name;         // "olvenray-local" or "olvenray"
  std::string baseURL;      // the service's gateway for Pi
  std::string keyVariable;  // the environment variable holding the key
};
PiProvider localPiProvider();  // a device grant: the model on this Mac
PiProvider teamPiProvider();   // a team grant: an organisation's model

// "models.json": the provider with its one model, reading its key from the
// variable named bare (Pi takes "$NAME" as the literal key).
base::json::Value piModels(const std::string& provider, const std::string& baseURL, const std::string& keyEnvironment,
                           const std::string& model);
// "settings.json".
base::json::Value piSettings(const std::string& provider, const std::string& model);
// The extension "extensions/olvenray-text.js".
extern const char* const piTextCompatibility;

// The grant's Pi folder (the grant exactly as given); nothing is created.
std::string piDirectory(const std::string& grant);
// "--provider", provider, "--model", provider/model, then args.
std::vector<std::string> piLaunchArguments(const std::string& provider, const std::string& model,
                                           const std::vector<std::string>& args);

// Writes the folder's two settings files and the extension.
void savePiConfiguration(const std::string& directory, const std::string& provider, const std::string& baseURL,
                         const std::string& keyEnvironment, const std::string& model);

// The VS Code wrapper's text: it runs the grant's helper mode of this app.
std::string piVSCodeWrapper(const std::string& executable, const std::string& grant, const std::string& model,
                            bool team);
// Writes the wrapper "pi-vscode" into the Pi folder, then points the
// project's ".vscode/settings.json" at it ("pi-vscode.path").
void configurePiVSCode(const std::string& project, const std::string& directory, const std::string& executable,
                       const std::string& grant, const std::string& model, bool team);

// What a launch reaches. Tests give their own.
struct PiLaunch {
  CodingTools tools;
  CredentialServices credentials;
  // Replaces the process; returns only when that failed.
  std::function<void(const std::string& path, const std::vector<std::string>& argv)> exec;
};
PiLaunch defaultPiLaunch();

// The helper modes: return only by failing.
void runLocalPi(const std::string& grant, const std::string& model, const std::vector<std::string>& args,
                const PiLaunch& launch = defaultPiLaunch());
void runTeamPi(const std::string& grant, const std::string& model, const std::vector<std::string>& args,
               const PiLaunch& launch = defaultPiLaunch());

}  // namespace setupapp
