#pragma once
// An organisation's model: a member redeems a five-minute team setup code
// for a team-client credential in the Keychain and points one coding client
// (Claude Code, OpenCode or Pi) of one project at the organisation's model.
// The organisation's own key never comes to this Mac; the clients get team
// access tokens through "--team-key" or the team launch modes.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "setup-app/clients/executables.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/core/transport.h"

namespace window {
class Backend;
}

namespace setupapp {

// What the flow reaches. Tests give their own.
struct TeamSetup {
  std::string executable;  // the running app's own executable
  CodingTools tools;
  ClaudeTransport::Timeouts transport;
  CredentialServices credentials;
};
// This app's.
TeamSetup thisAppsTeamSetup();

// The flow for "claude_code", "opencode" or "pi", with its own alerts; a
// supplied code skips the alert that asks for one. It never fails to its
// caller.
void showTeamSetup(window::Backend& backend, const std::string& client, const std::optional<std::string>& code,
                   const TeamSetup& setup);
void showTeamSetup(const std::string& client, const std::optional<std::string>& code = std::nullopt);

// Whether a code (already trimmed) has the form of a team setup code.
bool acceptableTeamCode(const std::string& code);

// Redeems the code with the service for the client, then stores the
// credential and runs configure on the reply under the grant's team lock.
// Returns the reply. Throws ClaudeSetupFailure, or what configure throws.
using TeamConfigure = std::function<void(const base::json::Value& reply)>;
base::json::Value exchangeTeamCode(const std::string& code, const std::string& expectedClient,
                                   const TeamConfigure& configure, const TeamSetup& setup);

// Under the grant's team lock: stores the credential, then runs configure.
// A failure of configure leaves the stored credential in place.
void configureTeamCredential(const std::string& grant, const std::string& token, const std::string& refresh,
                             const std::string& expiry, const std::function<void()>& configure,
                             const CredentialServices& credentials);

}  // namespace setupapp
