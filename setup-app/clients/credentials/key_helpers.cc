/*
 * Serves the device and team key modes: each public call takes the grant's file lock for its
 * scope, then reads, saves, deletes or renews the grant's Keychain item while that lock is held.
 * The device path picks its mode from its arguments in the order remove, save, read. A read
 * decodes the item and returns a legacy token as it stands; any other item goes through
 * renewClientCredential, whose save callback re-encodes each credential it is handed into the same
 * item. The default services add a post that builds a fresh transport for each request.
 */
#include "setup-app/clients/credentials/key_helpers.h"

#include <variant>

#include "setup-app/core/transport.h"

namespace setupapp {

namespace {

std::string lockedClaudeKey(const std::string& grant, const std::optional<std::string>& save,
                            const std::optional<std::string>& refresh,
                            const std::optional<std::string>& accessExpiresAt, bool remove,
                            const CredentialServices& services) {
  keychain::Store& store = *services.keychain;
  const keychain::Query query = deviceQuery(grant);
  // Remove is checked first, so with remove true any save arguments are ignored.
  if (remove) {
    deleteClientCredential(store, query);
    return "";
  }
  // Save needs all three values; if any one is missing, the call falls through to read mode
  // instead of failing.
  if (save && refresh && accessExpiresAt) {
    auto expires = credentialDate(*accessExpiresAt);
    // An unparsable expiry throws before anything is written, so the old item stays as it was.
    if (!expires) throw ClaudeSetupFailure("Olvenray returned an invalid credential expiry.");
    saveClaudeCredential(store, query, encodeClaudeCredential({*save, *refresh, *expires, std::nullopt}));
    return "";
  }
  auto decoded = decodeDeviceCredential(readClientCredential(store, query));
  if (auto* legacy = std::get_if<LegacyClientToken>(&decoded)) return legacy->token;
  const ClaudeCredential& c = std::get<ClaudeCredential>(decoded);
  return renewClientCredential(
      {c.accessToken, c.refreshToken, c.accessExpiresAt, c.renewalID}, false, services.post,
      [&](const ClientRenewalCredential& r) {
        // On a renewal this runs twice: once with the pending id before the request goes out, and
        // once with the renewed values and no id.
        saveClaudeCredential(store, query, encodeClaudeCredential({r.access, r.refresh, r.expires, r.pending}));
      },
      grant);
}

}  // namespace

CredentialServices defaultCredentialServices() {
  CredentialServices s = localCredentialServices();
  s.post = [](const std::string& path, const std::string& token, const base::json::Value& body) {
    ClaudeTransport transport;
    return transport.post(path, token, body);
  };
  return s;
}

std::string claudeKey(const std::string& grant, const std::optional<std::string>& save,
                      const std::optional<std::string>& refresh, const std::optional<std::string>& accessExpiresAt,
                      bool remove, const CredentialServices& services) {
  return withCredentialLock(
      "device", grant, [&] { return lockedClaudeKey(grant, save, refresh, accessExpiresAt, remove, services); },
      services.lockTimeout, services.lockDirectory);
}

std::string teamKey(const std::string& grant, const CredentialServices& services) {
  return withCredentialLock(
      "team", grant,
      [&] {
        keychain::Store& store = *services.keychain;
        TeamCredential c = decodeTeamCredential(readClientCredential(store, teamQuery(grant)));
        return renewClientCredential(
            {c.access, c.refresh, c.expires, c.renewalID}, true, services.post,
            [&](const ClientRenewalCredential& r) {
              // Every team write passes the checks of a new team credential;
              // the expiry is kept to the whole second.
              storeTeamCredential(store, grant, r.access, r.refresh, credentialDateText(r.expires), r.pending);
            },
            grant);
      },
      services.lockTimeout, services.lockDirectory);
}

}  // namespace setupapp
