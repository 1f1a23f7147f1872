#pragma once
// The product's shared knowledge, named once for both programs: the version,
// the per-user folder, the device agent's files beside its state path, the
// LaunchAgent label and the agent's modes the setup app starts.
#include <string>

#include "base/error.h"

namespace product {

// The version of both programs (the build's project version).
inline constexpr const char* kVersion = OLVENRAY_VERSION;

// The installed app bundle and its setup app, which the coding tools' settings
// name (a build setting: "/Applications/Olvenray Device Agent.app").
// Defined in product.cc only, so that a build setting holding the source
// folder's path changes one object and not every one that includes this.
extern const char* const kInstalledApp;
extern const char* const kInstalledSetupExecutable;

// The LaunchAgent that runs the background device service.
inline constexpr const char* kLaunchAgentLabel = "com.olvenray.device-agent";

// The device agent's modes that the setup app starts, each one word of the
// agent's command line; the agent declares each as the flag its word names.
inline constexpr const char* kDeviceSetupMode = "--device-setup";
inline constexpr const char* kDeviceServiceMode = "--device-service";
// The flag name of a mode word: the word after its leading "--".
constexpr const char* ModeFlag(const char* mode) { return mode + 2; }

// $HOME/Library/Application Support; "$HOME is not defined" when HOME is
// unset or empty.
base::Result<std::string> UserConfigDir();
// UserConfigDir()/olvenray-device-agent: both programs keep their files here.
base::Result<std::string> AgentDataDir();
// AgentDataDir()/state.json, the default device state path.
base::Result<std::string> DefaultStatePath();
// $HOME/Library/LaunchAgents/<label>.plist
base::Result<std::string> LaunchAgentPlistPath();

// The device agent's files, named by appending a suffix to the state path.
std::string StatusPath(const std::string& statePath);              // ".status"
std::string ServiceLockPath(const std::string& statePath);         // ".service.lock"
std::string SetupLockPath(const std::string& statePath);           // ".setup.lock"
std::string PublicKeyPath(const std::string& statePath);           // ".public-key"
std::string TerminationPath(const std::string& statePath);         // ".termination.json"
std::string PreparationFailurePath(const std::string& statePath);  // ".preparation-failure.json"
std::string RuntimeOwnerPath(const std::string& statePath);        // ".runtime-owner.json"
std::string RuntimeExitPath(const std::string& statePath);         // ".runtime-exit.json"

// The setup app's update marker, in the state file's folder.
std::string PendingUpdateVersionPath(const std::string& statePath);

}  // namespace product
