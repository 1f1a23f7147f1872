/*
 * Coordinates renewal of client access tokens. CredentialLock holds an exclusive flock on a
 * per-identity file in a private per-user directory, so renewals for one device or team identity
 * take turns across processes; its destructor releases it. renewClientCredential returns the
 * stored access token while it has more than a minute left and no renewal is pending; otherwise it
 * saves a pending renewal id, posts it with the refresh token, checks every field of the reply and
 * saves the new credential with the pending id cleared.
 */
#include "setup-app/clients/renewal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/window/window.h"
#include "setup-app/clients/uuid.h"

namespace setupapp {

namespace {

// With expiry at now + 90 s the token is reused; at now + 60 s it is renewed, since the test is
// strict.
constexpr double kRenewalMargin = 60;  // seconds of validity below which a token is renewed
constexpr auto kLockPoll = std::chrono::milliseconds(50);

const char* const kInvalidRenewal = "Olvenray returned invalid renewed access.";

[[noreturn]] void LockFailure(const char* message, const char* code = "renewal_lock_unavailable") {
  throw ClaudeSetupFailure(message, code);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// ^[A-Za-z0-9_-]{1,128}$
bool TokenForm(const std::string& s) {
  // A 129-character or empty value fails.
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

// For uid 501 this gives /tmp/olvenray-renewal-501.
std::string credentialLockDirectory() { return "/tmp/olvenray-renewal-" + std::to_string(::getuid()); }

CredentialLock::CredentialLock(const std::string& scope, const std::string& identity, double timeout,
                               const std::string& directory) {
  // Only a UUID identity reaches the file name, lowercased, so the path holds no other characters.
  if ((scope != "device" && scope != "team") || !isUUID(identity)) {
    throw ClaudeSetupFailure("Invalid client identity.", "credential_invalid");
  }
  // An existing path is accepted here; the lstat below then decides whether it may be used.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) LockFailure("Could not coordinate credential renewal.");
  const uid_t uid = ::getuid();
  struct stat st;
  // lstat does not follow a link; the directory must be this user's, a real directory, with mode
  // exactly 0700.
  if (::lstat(directory.c_str(), &st) != 0 || st.st_uid != uid || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 07777) != 0700) {
    LockFailure("Credential lock directory is unsafe.");
  }
  const std::string path = directory + "/" + scope + "-" + lowerUUID(identity) + ".lock";
  // O_NOFOLLOW refuses a link; 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) LockFailure("Credential lock is unavailable.");
  // A link count of 1 refuses a hard link to some other file.
  if (::fstat(fd, &st) != 0 || st.st_uid != uid || st.st_nlink != 1 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 07777) != 0600) {
    ::close(fd);
    LockFailure("Credential lock is unsafe.");
  }
  // The wait is measured on the monotonic clock: wall-clock changes neither
  // shorten nor lengthen it.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(timeout);
  // Each attempt is non-blocking; EWOULDBLOCK and EINTR are retried until the limit.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      LockFailure("Credential lock failed.");
    }
    // With a timeout of 0, one failed attempt already times out.
    if (std::chrono::steady_clock::now() - start >= limit) {
      ::close(fd);
      LockFailure("Another credential renewal is still running. Retry the request.", "renewal_lock_timeout");
    }
    // On the main thread the window's run loop keeps turning meanwhile;
    // helper modes have no window and sleep.
    window::WaitSlice(kLockPoll);
  }
  // Set only once the lock is held; every failure above closes the descriptor before throwing.
  fd_ = fd;
}

CredentialLock::~CredentialLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::optional<std::string> settledAccessToken(const ClientRenewalCredential& credential) {
  // A pending id forces a renewal even for an unexpired token, so a cut-short renewal is always
  // sent again.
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
  // A non-object reply, or any of the three fields absent or not a string, is refused.
  if (token == nullptr || refresh == nullptr || expiry == nullptr) throw ClaudeSetupFailure(kInvalidRenewal, "renewal_response_invalid");
  // The team check excludes "ol_team_refresh_", so a refresh token placed in the token field is
  // refused.
  const bool token_kind = team ? StartsWith(*token, "ol_team_") && !StartsWith(*token, "ol_team_refresh_")
                               : StartsWith(*token, "ol_client_");
  const bool refresh_kind = StartsWith(*refresh, team ? "ol_team_refresh_" : "ol_refresh_");
  const auto expires = credentialDate(*expiry);
  // The expiry must parse and lie in the future.
  if (!token_kind || !refresh_kind || !expires || !(*expires > credentialNow()) || !TokenForm(*token) ||
      !TokenForm(*refresh)) {
    throw ClaudeSetupFailure(kInvalidRenewal, "renewal_response_invalid");
  }
  // A reply that names a grant must name this one.
  if (!grant.empty() && reply.contains("grant_id")) {
    const std::string* named = StringMember(reply, "grant_id");
    // Compared lowercased, so a reply differing only in letter case still matches.
    if (named == nullptr || !isUUID(*named) || lowerUUID(*named) != lowerUUID(grant)) {
      throw ClaudeSetupFailure(kInvalidRenewal, "renewal_response_invalid");
    }
  }

  ClientRenewalCredential renewed{*token, *refresh, *expires, std::nullopt};
  // Saved with pending cleared, so the next caller finds a settled token.
  save(renewed);
  return renewed.access;
}

}  // namespace setupapp
