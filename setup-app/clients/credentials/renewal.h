#pragma once
// The renewal of one grant's credential, run inside the grant's credential
// lock (credential_lock.h). A renewal id is stored before a renewal request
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
