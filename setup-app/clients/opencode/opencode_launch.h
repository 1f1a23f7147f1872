#pragma once
// OpenCode is never started with a credential in its files or on its command
// line: the helper modes "--project-opencode", "--local-opencode" and
// "--team-opencode" prepare its environment (the launch configuration in
// OPENCODE_CONFIG_CONTENT with the renewal plug-in, the provider and grant
// the plug-in serves, a placeholder in the provider's key variable) and then
// replace this process with OpenCode. While OpenCode runs, the plug-in asks
// "--claude-key" or "--team-key" of this app for current tokens.
//
// Failures are thrown (ClaudeSetupFailure, or PlatformFailure for a JSON
// error passed up); the helper modes report each with their own fixed line.
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "setup-app/clients/executables.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/core/transport.h"

namespace setupapp {

// What a launch reaches. Tests give their own.
struct OpenCodeLaunch {
  CodingTools tools;
  CredentialServices credentials;
  ClaudeTransport::Timeouts transport;
  std::string plugin;  // the renewal plug-in's path; "" when the bundle has none
  // Replaces the process; returns only when that failed.
  std::function<void(const std::string& path, const std::vector<std::string>& argv)> exec;
};
// This app's: its bundle's plug-in and execv.
OpenCodeLaunch defaultOpenCodeLaunch();

// The plug-in resource of the running app's bundle, or "".
std::string openCodeRenewalPlugin();
// The absolute file URL of a path (each byte outside the unreserved set and
// "/" percent-encoded).
std::string fileURL(const std::string& path);

// The working directory must be the project or a folder inside it, with no
// other connected project in between.
void validateOpenCodeWorkingDirectory(const std::string& project, const std::string& current,
                                      const std::string& home);
// Only the TUI port, continue, help and version options may be passed.
void validateOpenCodeProjectArguments(const std::vector<std::string>& args);
// The device grant of the project's record.
std::string currentOpenCodeProject(const std::string& project, const std::string& home);

// The configuration with the plug-in's URL in its "plugin" list.
base::json::Value openCodeLaunchConfiguration(const base::json::Value& configuration, const std::string& pluginURL);
// Sets OPENCODE_CONFIG_CONTENT (with the plug-in), the provider and grant
// the plug-in serves and the placeholder key in this process's environment.
void prepareOpenCodeRenewal(const std::string& grant, bool team, const std::string& plugin);

// Launches for a device grant (with the approved model from a fresh
// compatibility request) or a team grant. They return only by throwing.
void runLocalOpenCode(const std::string& grant, const std::vector<std::string>& args,
                      const OpenCodeLaunch& launch = defaultOpenCodeLaunch());
void runTeamOpenCode(const std::string& grant, const std::vector<std::string>& args,
                     const OpenCodeLaunch& launch = defaultOpenCodeLaunch());
// "--project-opencode": the project folder as resolved, checked against the
// working directory, the options and the project's record, then launched
// for its grant.
void runProjectOpenCode(const std::string& project, const std::vector<std::string>& args,
                        const OpenCodeLaunch& launch = defaultOpenCodeLaunch());

}  // namespace setupapp
