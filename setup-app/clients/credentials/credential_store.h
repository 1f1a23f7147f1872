#pragma once
// Coding-client credentials in the Keychain, one generic-password item per
// grant: device-client items (Claude Code, Pi and OpenCode on this Mac) and
// team-client items (an organisation's model). The procedures here hold no
// lock; every caller runs them inside the grant's credential lock.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/keychain/keychain.h"
#include "setup-app/core/failures.h"

namespace setupapp {

inline constexpr const char* kDeviceClientService = "com.olvenray.claude-client";
inline constexpr const char* kTeamClientService = "com.olvenray.team-client";

// Times in credential items: seconds since 2001-01-01T00:00:00Z, fractions
// allowed.
using CredentialTime = double;
CredentialTime credentialNow();

// A device-client item's value.
struct ClaudeCredential {
  std::string accessToken;
  std::string refreshToken;
  CredentialTime accessExpiresAt = 0;
  std::optional<std::string> renewalID;  // an unfinished renewal
};

// A team-client item's value.
struct TeamCredential {
  std::string access;
  std::string refresh;
  CredentialTime expires = 0;
  std::optional<std::string> renewalID;
};

// A device item of the old form: a bare access token, never renewed.
struct LegacyClientToken {
  std::string token;
};

// Whether an item may hold the token: it goes out as a bearer header and is
// printed as one line, so it holds no control character (U+0000 to U+001F,
// U+007F). The reader refuses any other, so every writer checks it before
// anything is stored.
bool storableToken(std::string_view token);

keychain::Query deviceQuery(const std::string& grant);
keychain::Query teamQuery(const std::string& grant);

// An expiry text from the service (RFC 3339, with or without a fraction;
// read as UTC without a zone), or nothing when it is not a date.
std::optional<CredentialTime> credentialDate(std::string_view text);
// The form a renewed team expiry is stored through: RFC 3339 in UTC
// without a fraction ("" for a time no such text can hold).
std::string credentialDateText(CredentialTime time);

// The failure of a Keychain status, with its "keychain_" code.
ClaudeSetupFailure keychainFailure(keychain::Status status, bool saving);

// Writes the value into the item, creating the item when needed.
void saveClaudeCredential(keychain::Store& store, const keychain::Query& query, std::string_view value);
// The item's value.
std::string readClientCredential(keychain::Store& store, const keychain::Query& query);
// Deletes the item; a missing item counts as deleted. Any other Keychain
// failure is thrown, never passed off as success.
void deleteClientCredential(keychain::Store& store, const keychain::Query& query);

// Compact JSON of the values, "renewalID" left out when there is none. A
// token no item may hold, or an expiry JSON cannot hold (not finite), throws
// as an unusable credential.
std::string encodeClaudeCredential(const ClaudeCredential& credential);
std::string encodeTeamCredential(const TeamCredential& credential);
// The value of a device item; throws ClaudeSetupFailure (no code).
std::variant<ClaudeCredential, LegacyClientToken> decodeDeviceCredential(std::string_view value);
// The value of a team item; throws ClaudeSetupFailure "credential_invalid".
TeamCredential decodeTeamCredential(std::string_view value);

// Checks a team grant's values, then writes its item.
void storeTeamCredential(keychain::Store& store, const std::string& grant, const std::string& access,
                         const std::string& refresh, const std::string& expiresAt,
                         const std::optional<std::string>& renewalID);

}  // namespace setupapp
