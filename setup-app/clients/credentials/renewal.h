#pragma once
// The cross-process lock of one grant's credential and its renewal. The
// setup app's windows and every helper-mode process take the same file lock
// for the same grant, and a renewal id is stored before a renewal request
// goes out, so an unfinished renewal is repeated with the same id.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "setup-app/clients/credentials/credential_store.h"

namespace setupapp {

// The value a renewal works on, whichever kind of item holds it.
struct ClientRenewalCredential {
  std::string access;
  std::string refresh;
  CredentialTime expires = 0;
  std::optional<std::string> pending;  // renewal id of an unfinished renewal
};

// A request to the service: (path, bearer token, body) -> JSON object.
using CredentialPost =
    std::function<base::json::Value(const std::string& path, const std::string& token, const base::json::Value& body)>;
// Writes a credential back into its own item.
using CredentialSave = std::function<void(const ClientRenewalCredential& credential)>;

inline constexpr double kCredentialLockTimeout = 135;  // seconds

// The per-user lock folder: fixed for the user, never taken from the
// environment, so every process of the user agrees on it.
std::string credentialLockDirectory();

// Holds the exclusive lock of (scope, identity) until destroyed.
class CredentialLock {
 public:
  // Takes the lock in `directory`, waiting up to `timeout` seconds for
  // another holder. Throws ClaudeSetupFailure.
  CredentialLock(const std::string& scope, const std::string& identity, double timeout,
                 const std::string& directory);
  ~CredentialLock();
  CredentialLock(const CredentialLock&) = delete;
  CredentialLock& operator=(const CredentialLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs the action while this process holds the lock of (scope, identity):
// scope "device" or "team", identity a grant UUID. The action's result or
// failure passes through; the lock is released either way.
template <class Action>
auto withCredentialLock(const std::string& scope, const std::string& identity, Action&& action,
                        double timeout = kCredentialLockTimeout,
                        const std::string& directory = credentialLockDirectory()) -> decltype(action()) {
  CredentialLock lock(scope, identity, timeout, directory);
  return action();
}

// The stored access token while it has more than 60 s left and no renewal
// is pending; none when a renewal is due.
std::optional<std::string> settledAccessToken(const ClientRenewalCredential& credential);

// The access token to use: the stored one while it has more than 60 s
// left and no renewal is pending, else a renewed one. `grant`, when given,
// must be the grant a reply names, if it names one. Runs only inside the
// grant's lock. Throws what post and save throw, or ClaudeSetupFailure.
std::string renewClientCredential(ClientRenewalCredential credential, bool team, const CredentialPost& post,
                                  const CredentialSave& save, const std::string& grant = "");

}  // namespace setupapp
