#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/keychain/session_bus.h"

namespace keychain {

namespace {

// The folder of the users' runtime folders; test builds may move it.
std::string UserRuntimeRoot() {
#ifdef OLVENRAY_TEST_HOOKS
  if (const char* root = std::getenv("OLVENRAY_TEST_RUN_USER_DIR"); root != nullptr && *root != '\0') return root;
#endif
  return "/run/user";
}

}  // namespace

// As systemd's own clients look: $XDG_RUNTIME_DIR/bus, or without that
// variable /run/user/<uid>/bus. GLib alone would look in ~/.cache instead
// and then try to start a bus of its own through dbus-launch.
std::optional<std::string> SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && *runtime != '\0'
                                 ? std::string(runtime)
                                 : UserRuntimeRoot() + "/" + std::to_string(::getuid());
  const std::string bus = folder + "/bus";
  struct stat st;
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(bus.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace keychain
