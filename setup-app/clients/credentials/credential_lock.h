#pragma once
// The cross-process lock of one grant's credential. The setup app's windows
// and every helper-mode process take the same file lock for the same grant.
#include <string>

namespace setupapp {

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

}  // namespace setupapp
