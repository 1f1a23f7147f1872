// keychain-put SERVICE ACCOUNT VALUE: writes the generic-password item
// through the Keychain stand-in, as the app does, on the bus of the session
// it is started in. A test's process keeps the first session bus it talked
// to, so a bus of the test's own is filled from here. Exits 0, or 1 with
// the Keychain's status on standard error.
#include <cstdio>

#include "platform/keychain/keychain.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: keychain-put SERVICE ACCOUNT VALUE\n");
    return 2;
  }
  const keychain::Status status = keychain::Save(*keychain::UserKeychain(), {argv[1], argv[2]}, argv[3]);
  if (status == keychain::kSuccess) return 0;
  std::fprintf(stderr, "keychain status %d\n", static_cast<int>(status));
  return 1;
}
