#pragma once
// Where the Secret Service stand-in finds the user's session bus.
#include <optional>
#include <string>

namespace keychain {

// The D-Bus address of the user's session bus: DBUS_SESSION_BUS_ADDRESS when
// set; else, where the platform has one, the per-user bus socket where the
// desktop keeps it; nothing when there is none. A tool may start a key helper
// with a bare environment, so the variable alone is not enough.
std::optional<std::string> SessionBusAddress();

}  // namespace keychain
