/*
 * Builds the per-user paths that both programs share from $HOME, and derives the agent's side
 * files from a state path. UserConfigDir is the root: AgentDataDir and DefaultStatePath chain its
 * Result and pass its error through unchanged, while LaunchAgentPlistPath reads $HOME itself. The
 * side-file helpers only append a fixed suffix and touch neither the file system nor the
 * environment. PendingUpdateVersionPath instead puts its file in the state path's folder.
 */
#include "product/product.h"

#include <cstdlib>

#include "base/files.h"

namespace product {

const char* const kInstalledApp = OLVENRAY_INSTALLED_APP;
// Joined by string-literal concatenation at compile time, so the build macro must expand to a
// string literal.
const char* const kInstalledSetupExecutable = OLVENRAY_INSTALLED_APP "/Contents/MacOS/OlvenraySetup";

base::Result<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  // Unset and empty HOME give the same error, so no path ever starts with a bare "/Library".
  if (home == nullptr || *home == '\0') return base::NewError("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
}

base::Result<std::string> AgentDataDir() {
  auto dir = UserConfigDir();
  if (!dir) return dir.error();
  return base::JoinPath(*dir, "olvenray-device-agent");
}

base::Result<std::string> DefaultStatePath() {
  auto dir = AgentDataDir();
  if (!dir) return dir.error();
  // Of these paths, only this one goes through CleanPath.
  return base::CleanPath(base::JoinPath(*dir, "state.json"));
}

base::Result<std::string> LaunchAgentPlistPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::NewError("$HOME is not defined");
  return std::string(home) + "/Library/LaunchAgents/" + kLaunchAgentLabel + ".plist";
}

// For example, "/s/state.json" becomes "/s/state.json.status". statePath is not checked, so ""
// gives ".status".
std::string StatusPath(const std::string& statePath) { return statePath + ".status"; }
std::string ServiceLockPath(const std::string& statePath) { return statePath + ".service.lock"; }
std::string SetupLockPath(const std::string& statePath) { return statePath + ".setup.lock"; }
std::string PublicKeyPath(const std::string& statePath) { return statePath + ".public-key"; }
std::string TerminationPath(const std::string& statePath) { return statePath + ".termination.json"; }
std::string PreparationFailurePath(const std::string& statePath) { return statePath + ".preparation-failure.json"; }
std::string RuntimeOwnerPath(const std::string& statePath) { return statePath + ".runtime-owner.json"; }
std::string RuntimeExitPath(const std::string& statePath) { return statePath + ".runtime-exit.json"; }

std::string PendingUpdateVersionPath(const std::string& statePath) {
  // A state path with no folder, such as "state.json", gives a bare "pending-update-version".
  return base::JoinPath(base::Dirname(statePath), "pending-update-version");
}

}  // namespace product
