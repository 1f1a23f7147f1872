#pragma once
// The few macOS facilities the runtime installer and the model store need,
// behind one small interface so the rest of the code stays portable.
#include <chrono>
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

// Asks the system not to keep this open file's data in its file cache
// (F_NOCACHE on macOS; here a no-reuse hint, with DropCachedRange dropping
// pages behind a sequential read). The error carries the system's code.
base::Error DisableFileCache(int fd);
// Drops the cached pages of [offset, offset+len) that a no-cache read has
// passed. Advisory; failures are ignored.
void DropCachedRange(int fd, long long offset, long long len);

// Renames from -> to, failing with EEXIST when `to` exists in any form (an
// empty directory included) instead of replacing it.
base::Error RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
