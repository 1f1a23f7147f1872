#pragma once
// The only ways a client credential is saved, removed or handed out. Each
// call holds the grant's credential lock for its whole run.
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"
#include "setup-app/clients/credentials/credential_lock.h"
#include "setup-app/clients/credentials/renewal.h"

namespace setupapp {

// What the key operations reach: the Keychain, the service and the lock
// folder. Tests give their own.
struct CredentialServices {
  std::shared_ptr<keychain::Store> keychain;
  CredentialPost post;  // ClaudeTransport::post on a fresh transport
  std::string lockDirectory;
  double lockTimeout = kCredentialLockTimeout;
};
CredentialServices defaultCredentialServices();
// The same without the service (post unset), for the reads that need none.
CredentialServices localCredentialServices();

// The device-client credential of a grant. Remove mode (remove true) deletes
// the item; save mode (save, refresh and accessExpiresAt all given) stores a
// new credential; both return "". Read mode returns the access token to use,
// renewed when due. Throws ClaudeSetupFailure.
std::string claudeKey(const std::string& grant, const std::optional<std::string>& save = std::nullopt,
                      const std::optional<std::string>& refresh = std::nullopt,
                      const std::optional<std::string>& accessExpiresAt = std::nullopt, bool remove = false,
                      const CredentialServices& services = defaultCredentialServices());

// The access token to use for a team grant, renewed when due. Throws
// ClaudeSetupFailure.
std::string teamKey(const std::string& grant, const CredentialServices& services = defaultCredentialServices());

// The key "--claude-key" or "--team-key" hands out when no renewal is due
// (a legacy device item counts as settled); none when one is. Reads under the
// grant's lock and never reaches the service. Throws ClaudeSetupFailure.
std::optional<std::string> settledClaudeKey(const std::string& grant, const CredentialServices& services);
std::optional<std::string> settledTeamKey(const std::string& grant, const CredentialServices& services);

}  // namespace setupapp
