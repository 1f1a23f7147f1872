/*
 * Decides whether a stored access token is still usable and, when it is not, renews it in a fixed
 * order. First it persists a renewal id, then it posts the refresh token, then it checks the whole
 * reply, and only then does it persist the new credential. The caller supplies post and save, so
 * the same logic serves device and team items. It depends on the caller holding the grant's lock,
 * so that no two renewals run on one item at once.
 */
#include "setup-app/clients/credentials/renewal.h"

#include "setup-app/core/uuid.h"

namespace setupapp {

namespace {

constexpr double kRenewalMargin = 60;  // seconds of validity below which a token is renewed

const char* const kInvalidRenewal = "Olvenray returned invalid renewed access.";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// ^[A-Za-z0-9_-]{1,128}$
bool TokenForm(const std::string& s) {
  // Example: "" and a 129-character string both fail, while "ab_-9" passes.
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

using base::json::StringMember;

}  // namespace

std::optional<std::string> settledAccessToken(const ClientRenewalCredential& credential) {
  // Example: with now at 1000, a token expiring at 1060 is renewed and one expiring at 1061 is
  // not; a pending id forces a renewal whatever the expiry.
  if (!credential.pending && credential.expires > credentialNow() + kRenewalMargin) return credential.access;
  return std::nullopt;
}

std::string renewClientCredential(ClientRenewalCredential credential, bool team, const CredentialPost& post,
                                  const CredentialSave& save, const std::string& grant) {
  if (auto settled = settledAccessToken(credential)) return *settled;

  // The id is stored before anything is sent: a renewal cut short is sent
  // again with the same id, so the service can answer it once.
  const std::string id = credential.pending ? *credential.pending : newUUID(false);
  credential.pending = id;
  save(credential);

  base::json::Value body = {{"renewal_id", id}};
  base::json::Value reply =
      post(team ? "/team-client/v1/refresh" : "/device-client/v1/refresh", credential.refresh, body);

  const std::string* token = reply.is_object() ? StringMember(reply, "token") : nullptr;
  const std::string* refresh = reply.is_object() ? StringMember(reply, "refresh_token") : nullptr;
  const std::string* expiry = reply.is_object() ? StringMember(reply, "access_expires_at") : nullptr;
  // A reply that is not an object, or that lacks any of the three string members, is refused
  // before anything new is saved, so the stored pending id stays for the next attempt.
  if (token == nullptr || refresh == nullptr || expiry == nullptr) throw ClaudeSetupFailure(kInvalidRenewal, "renewal_response_invalid");
  // Team access must not carry the team refresh prefix, because that prefix itself begins with the
  // team access prefix and would otherwise pass.
  const bool token_kind = team ? StartsWith(*token, "ol_team_") && !StartsWith(*token, "ol_team_refresh_")
                               : StartsWith(*token, "ol_client_");
  const bool refresh_kind = StartsWith(*refresh, team ? "ol_team_refresh_" : "ol_refresh_");
  const auto expires = credentialDate(*expiry);
  if (!token_kind || !refresh_kind || !expires || !(*expires > credentialNow()) || !TokenForm(*token) ||
      !TokenForm(*refresh)) {
    throw ClaudeSetupFailure(kInvalidRenewal, "renewal_response_invalid");
  }
  // A reply that names a grant must name this one.
  if (!grant.empty() && reply.contains("grant_id")) {
    const std::string* named = StringMember(reply, "grant_id");
    if (named == nullptr || !isUUID(*named) || lowerUUID(*named) != lowerUUID(grant)) {
      throw ClaudeSetupFailure(kInvalidRenewal, "renewal_response_invalid");
    }
  }

  ClientRenewalCredential renewed{*token, *refresh, *expires, std::nullopt};
  save(renewed);
  return renewed.access;
}

}  // namespace setupapp
