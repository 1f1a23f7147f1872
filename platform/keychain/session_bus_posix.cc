#include <cstdlib>

#include "platform/keychain/session_bus.h"

namespace keychain {

// No convention of a per-user bus here: the variable or nothing.
std::optional<std::string> SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::nullopt;
  return address;
}

}  // namespace keychain
