#pragma once
// Claude Code for the model on this Mac: the connect flow (device page,
// readiness wait, one-time setup code, project, exchange, credential,
// project settings) and the refresh of a connected project's model and
// limits. Neither overwrites settings that changed while it worked: the
// file's bytes are read first and compared again just before writing.
#include <functional>
#include <string>

#include "base/json.h"
#include "setup-app/clients/executables.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/clients/readiness.h"
#include "setup-app/core/transport.h"

namespace window {
class Backend;
}

namespace setupapp {

// What the two flows reach. Tests give their own.
struct ClaudeConnection {
  std::string statePath;        // the device agent's state file
  std::string backupDirectory;  // where settings are backed up before a connection
  std::string executable;       // the running app's own executable
  CodingTools tools;
  ReadinessTiming readiness;
  ClaudeTransport::Timeouts transport;
  CredentialServices credentials;
};
// This app's.
ClaudeConnection thisAppsClaudeConnection();

// The connect flow with its own alerts; it never fails to its caller.
void showClaudeSetup(window::Backend& backend, const ClaudeConnection& connection);
void showClaudeSetup();
// The refresh flow with its own alerts.
void showClaudeModelRefresh(window::Backend& backend, const ClaudeConnection& connection);
void showClaudeModelRefresh();

// Maps a grant to the service's compatibility object for it.
using ClaudeCompatibility = std::function<base::json::Value(const std::string& grant)>;
// Maps a file's path to its bytes.
using SettingsRead = std::function<std::string(const std::string& path)>;
// The default: the whole file, which must be there.
std::string readWholeSettingsFile(const std::string& path);

// Rewrites the model and limits of the connected project whose settings
// file is given, keeping its authorization. Throws ClaudeSetupFailure, or
// what the functions it calls throw.
void refreshConnectedClaudeProject(const std::string& settingsFile, const ClaudeCompatibility& compatibility,
                                   const SettingsRead& read = readWholeSettingsFile);
// The grant that a connected project's key helper names. Throws
// ClaudeSetupFailure.
std::string connectedClaudeGrant(const base::json::Value& settings);
// The settings with the model and limits of the compatibility object.
// Throws ClaudeSetupFailure.
base::json::Value refreshedClaudeModel(const base::json::Value& settings, const std::string& grant,
                                       const base::json::Value& compatibility);

}  // namespace setupapp
