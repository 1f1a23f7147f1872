// The key modes' reads that need no service, apart from key_helpers.cc: a
// key helper process that finds its key settled does not link the service's
// transport, nor libcurl and OpenSSL below it.
#include <variant>

#include "setup-app/clients/credentials/key_helpers.h"

namespace setupapp {

CredentialServices localCredentialServices() {
  CredentialServices s;
  s.keychain = keychain::UserKeychain();
  s.lockDirectory = credentialLockDirectory();
  return s;
}

std::optional<std::string> settledClaudeKey(const std::string& grant, const CredentialServices& services) {
  return withCredentialLock(
      "device", grant,
      [&]() -> std::optional<std::string> {
        auto decoded = decodeDeviceCredential(readClientCredential(*services.keychain, deviceQuery(grant)));
        if (auto* legacy = std::get_if<LegacyClientToken>(&decoded)) return legacy->token;
        const ClaudeCredential& c = std::get<ClaudeCredential>(decoded);
        return settledAccessToken({c.accessToken, c.refreshToken, c.accessExpiresAt, c.renewalID});
      },
      services.lockTimeout, services.lockDirectory);
}

std::optional<std::string> settledTeamKey(const std::string& grant, const CredentialServices& services) {
  return withCredentialLock(
      "team", grant,
      [&] {
        TeamCredential c = decodeTeamCredential(readClientCredential(*services.keychain, teamQuery(grant)));
        return settledAccessToken({c.access, c.refresh, c.expires, c.renewalID});
      },
      services.lockTimeout, services.lockDirectory);
}

}  // namespace setupapp
