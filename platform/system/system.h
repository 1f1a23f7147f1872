#pragma once
// The few macOS facilities the runtime installer and the model store need,
// behind one small interface so the rest of the code stays portable: the
// macOS forms in *_mac.cc, their stand-ins on this system in *_linux.cc.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace platform {

// Output of `sw_vers -productVersion` ("15.5\n" on a Mac), the program run
// without a shell and killed after `limit`. Runs the build's sw_vers program;
// when that program is absent, reports the build's fixed stand-in version
// followed by a newline (builds off macOS only; on a Mac it is a failure).
base::Result<std::string> ProductVersion(std::chrono::milliseconds limit);
// The same with a given program (tests use scripted ones).
base::Result<std::string> ProductVersionFrom(const std::string& program, std::chrono::milliseconds limit);

// Transfers that bypass the file cache, for model files: written once and
// read once to check them, they would otherwise push the rest of the cache
// out. F_NOCACHE on macOS; here O_DIRECT, which the system takes only for
// transfers whose buffer address, file offset and length are multiples of
// kUncachedAlignment (on a Mac any transfer is taken). A caller keeps its
// bulk transfers aligned and turns the bypass off for the rest.
inline constexpr size_t kUncachedAlignment = 4096;
// Turns the bypass on or off for the open file. The error carries the
// system's code; a file system that cannot bypass its cache refuses.
base::Error SetFileCacheBypass(int fd, bool on);

// Asks the system not to keep this open file's data in its file cache for
// a reading pass: the bypass above (F_NOCACHE on macOS); here, where the
// file system refuses it, a no-reuse hint with DropCachedRange dropping
// pages behind a sequential read. The error carries the system's code.
base::Error DisableFileCache(int fd);
// Drops the cached pages of [offset, offset+len) that a no-cache read has
// passed. Advisory; failures are ignored.
void DropCachedRange(int fd, long long offset, long long len);

// Renames from -> to, failing with EEXIST when `to` exists in any form (an
// empty directory included) instead of replacing it.
base::Error RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
