#pragma once
// App updates: the reviewed release the service offers, and the road from
// its installer package to macOS Installer: a private workspace, the
// download with its host rules, the checksum, the signature, Gatekeeper and
// notarization checks, the version inside the package, and the update
// marker that the post-update confirmation reads on the next start.
// Failures are ClaudeSetupFailure with the owner's text, or PlatformFailure
// for the file system and the tools' launch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "setup-app/update/mac_release.h"

namespace window {
class Backend;
}

namespace setupapp {

// The maker's download host and release storage host, compared exactly.
const std::vector<std::string>& macReleaseHosts();
// The maker's installer-signing certificate as pkgutil prints it.
const std::string& installerSigningIdentity();

// The waits and places of an update; tests shorten and move them.
struct MacUpdateOptions {
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};  // silence within one request
  std::chrono::milliseconds deadline{std::chrono::seconds(130)};       // one whole exchange
  // The package is never held in memory; a body past this is no package.
  uint64_t packageBound = uint64_t(2) << 30;
  // Each verification tool; a hung one must not hold the app.
  std::chrono::milliseconds toolLimit{std::chrono::minutes(10)};
  std::string tempDir;     // "": the user's temporary folder
  std::string markerPath;  // "": this user's update marker
};

// GET the service's release.json and parse it; ctx's end fails it as no
// answer does.
MacRelease fetchMacRelease(const base::ContextPtr& ctx, const MacUpdateOptions& options = {});
// Checks the metadata and the URL it came from (none: refused).
MacRelease parseMacRelease(const std::string& body, const std::optional<std::string>& responseURL);

// Text order with each run of decimal digits compared by its value:
// negative, zero or positive as a orders before, with or after b.
int compareVersionText(const std::string& a, const std::string& b);
// Whether the running app (its CFBundleShortVersionString, "0.0.0" when it
// has none) is older than the release.
bool updateAvailable(const MacRelease& release);
bool updateAvailable(const std::optional<std::string>& installed, const MacRelease& release);

// Downloads, verifies and opens the package, then tells the owner in one
// alert how it went.
void runMacUpdate(const MacRelease& release);
void runMacUpdate(window::Backend& backend, const MacRelease& release, const MacUpdateOptions& options);

// Creates a fresh private workspace in tempDir and runs step in it; when the
// step throws, the workspace goes and the failure is passed on.
void installerWorkspace(const std::string& tempDir, const std::function<void(const std::string& workspace)>& step);

// Every check of the package against the release; throws at the first that
// fails. `digest` is the package's SHA-256 (32 bytes) when the caller took
// it while writing the file; otherwise the file is read for it.
void verifyPackage(const std::string& packagePath, const MacRelease& release, const MacUpdateOptions& options = {},
                   const std::optional<std::string>& digest = std::nullopt);

// Runs a tool, its output streams joined, to its end or the limit: the first
// 16384 bytes of its output as UTF-8 text ("" when they are not), or the
// verification failure for any status but 0 and for a tool stopped at the
// limit. A tool that cannot start is a PlatformFailure.
std::string runUpdateCheck(const std::string& tool, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit);

// This user's update marker.
std::string updateMarkerPath();
// Writes the version to the marker atomically, its folder made as needed.
base::Error writeUpdateMarker(const std::string& markerPath, const std::string& version);

}  // namespace setupapp
