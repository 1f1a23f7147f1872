#pragma once
// launchd's command-line tool, as the setup app runs it. On macOS this is
// the system's /bin/launchctl. Elsewhere it is our stand-in (standin.h): the
// same sub-commands, arguments and exit statuses for what the app uses.
#include <string>

namespace platform::launchd {

// Absolute path of the launchctl program of this build.
const char* LaunchctlPath();

// Exit statuses the app tells apart (launchctl's own numbers).
inline constexpr int kStatusOK = 0;
inline constexpr int kStatusNoSuchProcess = 3;  // bootout: nothing loaded
inline constexpr int kStatusIOError = 5;        // bootstrap: already loaded, or a bad property list
inline constexpr int kStatusNoSuchService = 113;  // print, kickstart: not loaded

}  // namespace platform::launchd
