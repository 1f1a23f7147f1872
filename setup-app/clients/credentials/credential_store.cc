/*
 * Converts client credentials to and from the compact JSON kept in keychain items, and turns Unix
 * time into the 2001-based CredentialTime. Writers check tokens with storableToken before
 * encoding. Readers parse exactly and validate every field; device items fall back to the bare
 * legacy token form. keychainFailure maps each keychain status to a failure with a "keychain_"
 * code, and saving, reading and deleting all use it.
 */
#include "setup-app/clients/credentials/credential_store.h"

#include <chrono>
#include <cmath>

#include "base/json.h"
#include "base/time.h"
#include "setup-app/core/text.h"
#include "setup-app/core/uuid.h"

namespace setupapp {

namespace {

constexpr int64_t kReferenceUnixSeconds = 978307200;  // 2001-01-01T00:00:00Z

const char* const kDeviceUnavailable = "Client credential is unavailable. Reconnect from the Device Agent.";
const char* const kTeamInvalid = "Stored team access is invalid.";

// substr clamps its length, so a string shorter than the prefix compares as a whole and fails.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Returns false for a missing or non-string value, or for one holding a control character; the
// output may already be overwritten in that case.
bool TokenField(const base::json::Value& obj, const char* key, std::string& out) {
  const std::string* text = base::json::StringMember(obj, key);
  if (text == nullptr) return false;
  out = *text;
  return storableToken(out);
}

// Needs a finite number; whole and fractional JSON numbers are both read as a double.
bool TimeField(const base::json::Value& obj, const char* key, CredentialTime& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return false;
  out = it->get<double>();
  return std::isfinite(out);
}

// Absent or null: none; a string: the id; anything else: undecodable.
bool OptionalString(const base::json::Value& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts the prefix followed by 1 to 110 characters from letters, digits, '_' and '-'. The prefix
// alone, or any space or '.' after it, is refused.
bool IsLegacyToken(std::string_view value) {
  static constexpr std::string_view kPrefix = "ol_client_";
  if (!StartsWith(value, kPrefix) || value.size() < kPrefix.size() + 1 || value.size() > kPrefix.size() + 110) {
    return false;
  }
  for (char c : value.substr(kPrefix.size())) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

bool storableToken(std::string_view token) { return !holdsControlCharacter(token); }

CredentialTime credentialNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Rebases Unix seconds to the 2001 reference: Unix 978307200 gives 0, and 978310800 gives 3600.
  return std::chrono::duration<double>(now).count() - static_cast<double>(kReferenceUnixSeconds);
}

keychain::Query deviceQuery(const std::string& grant) { return {kDeviceClientService, grant}; }
keychain::Query teamQuery(const std::string& grant) { return {kTeamClientService, grant}; }

std::optional<CredentialTime> credentialDate(std::string_view text) {
  std::string t(text);
  // A text counts as zoned when it ends in 'Z' or has a sign six characters from the end, as in
  // "+02:00". Otherwise 'Z' is appended, so a text without a zone is read as UTC.
  const bool zoned = (!t.empty() && t.back() == 'Z') ||
                     (t.size() >= 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-'));
  if (!zoned) t += 'Z';
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  // The seconds are rebased to the 2001 reference, and the nanoseconds are added as a fraction of
  // a second.
  return static_cast<double>(parsed->seconds - kReferenceUnixSeconds) + static_cast<double>(parsed->nanos) / 1e9;
}

std::string credentialDateText(CredentialTime time) {
  // Whole seconds of years 0001 to 9999, the years such a text is read in.
  constexpr double kFirst = -62135596800.0 - kReferenceUnixSeconds, kEnd = 253402300800.0 - kReferenceUnixSeconds;
  // NaN, infinities and times outside those years yield "". floor drops any fraction toward the
  // earlier second: 10.7 gives 10, and -0.5 gives -1.
  if (!std::isfinite(time) || time < kFirst || time >= kEnd) return "";
  return base::FormatRFC3339Nano(base::Timestamp{static_cast<int64_t>(std::floor(time)) + kReferenceUnixSeconds, 0});
}

ClaudeSetupFailure keychainFailure(keychain::Status status, bool saving) {
  std::string code;
  // kAuthFailed and kUserCanceled share "keychain_denied". Any status not listed falls to the save
  // or read code, depending on `saving`.
  switch (status) {
    case keychain::kAuthFailed:
    case keychain::kUserCanceled:
      code = "keychain_denied";
      break;
    case keychain::kInteractionNotAllowed:
      code = "keychain_interaction_required";
      break;
    case keychain::kItemNotFound:
      code = "keychain_missing";
      break;
    default:
      code = saving ? "keychain_save_failed" : "keychain_read_failed";
  }
  return ClaudeSetupFailure("Olvenray credential storage is unavailable (" + code + ").", code);
}

void saveClaudeCredential(keychain::Store& store, const keychain::Query& query, std::string_view value) {
  const keychain::Status status = keychain::Save(store, query, value);
  if (status != keychain::kSuccess) throw keychainFailure(status, true);
}

std::string readClientCredential(keychain::Store& store, const keychain::Query& query) {
  std::optional<std::string> value;
  keychain::Status status = store.Copy(query, value);
  if (status != keychain::kSuccess) throw keychainFailure(status, false);
  // A success that returns no value reaches the default branch, so it is reported as
  // "keychain_read_failed".
  if (!value) throw keychainFailure(keychain::kSuccess, false);
  return std::move(*value);
}

void deleteClientCredential(keychain::Store& store, const keychain::Query& query) {
  keychain::Status status = store.Delete(query);
  // A missing item counts as deleted. Other statuses use the save-side codes, so a generic failure
  // becomes "keychain_save_failed".
  if (status == keychain::kSuccess || status == keychain::kItemNotFound) return;
  throw keychainFailure(status, true);
}

std::string encodeClaudeCredential(const ClaudeCredential& c) {
  // Both tokens are checked before any JSON is written, so no item can receive a value the reader
  // would refuse.
  if (!storableToken(c.accessToken) || !storableToken(c.refreshToken)) throw ClaudeSetupFailure(kDeviceUnavailable);
  base::json::Value v = {{"accessToken", c.accessToken},
                         {"refreshToken", c.refreshToken},
                         {"accessExpiresAt", c.accessExpiresAt}};
  // The key is left out when there is no renewal, which OptionalString reads back as absent.
  if (c.renewalID) v["renewalID"] = *c.renewalID;
  auto text = base::json::Write(v);
  if (!text) throw setupFailure(text.error(), kDeviceUnavailable);  // an expiry JSON cannot hold
  return std::move(*text);
}

std::string encodeTeamCredential(const TeamCredential& c) {
  if (!storableToken(c.access) || !storableToken(c.refresh)) {
    throw ClaudeSetupFailure(kTeamInvalid, "credential_invalid");
  }
  base::json::Value v = {{"access", c.access}, {"refresh", c.refresh}, {"expires", c.expires}};
  if (c.renewalID) v["renewalID"] = *c.renewalID;
  auto text = base::json::Write(v);
  if (!text) throw setupFailure(text.error(), kTeamInvalid, "credential_invalid");  // an expiry JSON cannot hold
  return std::move(*text);
}

std::variant<ClaudeCredential, LegacyClientToken> decodeDeviceCredential(std::string_view value) {
  auto v = base::json::ParseExact(value);
  // Only an object whose fields all validate becomes a ClaudeCredential. Anything else, whether
  // not JSON or an object with a bad field, is next tried as a legacy bare token.
  if (v.ok() && v->is_object()) {
    ClaudeCredential c;
    if (TokenField(*v, "accessToken", c.accessToken) && TokenField(*v, "refreshToken", c.refreshToken) &&
        TimeField(*v, "accessExpiresAt", c.accessExpiresAt) && OptionalString(*v, "renewalID", c.renewalID)) {
      return c;
    }
  }
  if (IsLegacyToken(value)) return LegacyClientToken{std::string(value)};
  throw ClaudeSetupFailure(kDeviceUnavailable);
}

TeamCredential decodeTeamCredential(std::string_view value) {
  auto v = base::json::ParseExact(value);
  TeamCredential c;
  if (v.ok() && v->is_object() && TokenField(*v, "access", c.access) && TokenField(*v, "refresh", c.refresh) &&
      TimeField(*v, "expires", c.expires) && OptionalString(*v, "renewalID", c.renewalID)) {
    return c;
  }
  throw ClaudeSetupFailure(kTeamInvalid, "credential_invalid");
}

void storeTeamCredential(keychain::Store& store, const std::string& grant, const std::string& access,
                         const std::string& refresh, const std::string& expiresAt,
                         const std::optional<std::string>& renewalID) {
  // The grant must be a UUID and each token must carry its prefix and hold no control character,
  // all before anything is written.
  if (!isUUID(grant) || !StartsWith(access, "ol_team_") || !StartsWith(refresh, "ol_team_refresh_") ||
      !storableToken(access) || !storableToken(refresh)) {
    throw ClaudeSetupFailure("Invalid team access.");
  }
  // The expiry goes through credentialDate, so a text without a zone is stored as UTC; a text that
  // is not a date throws without a code.
  auto expires = credentialDate(expiresAt);
  if (!expires) throw ClaudeSetupFailure("Invalid team access expiry.");
  saveClaudeCredential(store, teamQuery(grant), encodeTeamCredential({access, refresh, *expires, renewalID}));
}

}  // namespace setupapp
