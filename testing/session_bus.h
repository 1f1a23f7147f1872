#pragma once
// A session bus of a test's own in scratch space, for code that must find
// the bus without being told its address: `dbus-daemon --session` listening
// at <folder>/bus, its Secret Service (the keyring daemon) started by the bus
// on the first call, with its home, data and runtime folders inside the
// folder, so that no user's bus or keyring is ever reached.
#include <sys/types.h>

#include <string>

namespace testing_support {

class PrivateSessionBus {
 public:
  // The folder is made when missing; its path must fit a socket address.
  explicit PrivateSessionBus(const std::string& folder);
  // Ends the bus and everything it started, and waits for them.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The bus's address once it listens; empty when it did not start.
  const std::string& address() const { return address_; }
  // Where its socket is: the folder's "bus", as in a desktop's runtime folder.
  std::string socket() const { return folder_ + "/bus"; }

 private:
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
