/*
 * Takes an exclusive flock on one file per user and grant, and holds it for the object's lifetime.
 * The constructor rejects a bad scope or identity. It then makes sure the lock directory and the
 * lock file belong to the user with owner-only modes. After that it polls a non-blocking flock
 * every 50 ms until the lock is taken or the timeout passes. The destructor unlocks and closes.
 * Lock failures throw with code "renewal_lock_unavailable", or "renewal_lock_timeout" when the
 * wait runs out.
 */
#include "setup-app/clients/credentials/credential_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/window/window.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/uuid.h"

namespace setupapp {

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(50);

[[noreturn]] void LockFailure(const char* message, const char* code = "renewal_lock_unavailable") {
  throw ClaudeSetupFailure(message, code);
}

}  // namespace

// The directory name carries the real user id, so each user gets a separate lock directory.
std::string credentialLockDirectory() { return "/tmp/olvenray-renewal-" + std::to_string(::getuid()); }

CredentialLock::CredentialLock(const std::string& scope, const std::string& identity, double timeout,
                               const std::string& directory) {
  if ((scope != "device" && scope != "team") || !isUUID(identity)) {
    throw ClaudeSetupFailure("Invalid client identity.", "credential_invalid");
  }
  // An existing directory is accepted here; the lstat below then refuses a symlink, another owner
  // or any mode other than 0700.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) LockFailure("Could not coordinate credential renewal.");
  const uid_t uid = ::getuid();
  struct stat st;
  if (::lstat(directory.c_str(), &st) != 0 || st.st_uid != uid || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 07777) != 0700) {
    LockFailure("Credential lock directory is unsafe.");
  }
  const std::string path = directory + "/" + scope + "-" + lowerUUID(identity) + ".lock";
  // O_NOFOLLOW refuses a symlink at the lock path, and O_CLOEXEC keeps spawned children from
  // inheriting the lock descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) LockFailure("Credential lock is unavailable.");
  // A link count of exactly 1 rejects a file that is also reachable under another name.
  if (::fstat(fd, &st) != 0 || st.st_uid != uid || st.st_nlink != 1 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 07777) != 0600) {
    ::close(fd);
    LockFailure("Credential lock is unsafe.");
  }
  // The wait is measured on the monotonic clock: wall-clock changes neither
  // shorten nor lengthen it.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(timeout);
  // EINTR is retried like EWOULDBLOCK. With a timeout of 0 there is one attempt, after which the
  // elapsed check fails at once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      LockFailure("Credential lock failed.");
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      ::close(fd);
      LockFailure("Another credential renewal is still running. Retry the request.", "renewal_lock_timeout");
    }
    // On the main thread the window's run loop keeps turning meanwhile;
    // helper modes have no window and sleep.
    window::WaitSlice(kLockPoll);
  }
  // fd_ is set only once the lock is held. On every failure path the descriptor is closed before
  // the throw, since the destructor does not run for a constructor that throws.
  fd_ = fd;
}

CredentialLock::~CredentialLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace setupapp
