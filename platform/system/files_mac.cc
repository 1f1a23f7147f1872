// The macOS forms of the file facilities in system.h.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/system/system.h"

namespace platform {

base::Error SetFileCacheBypass(int fd, bool on) {
  if (::fcntl(fd, F_NOCACHE, on ? 1 : 0) == -1) return base::ErrnoError("fcntl", "F_NOCACHE", errno);
  return nullptr;
}

base::Error DisableFileCache(int fd) { return SetFileCacheBypass(fd, true); }

// F_NOCACHE keeps no pages to drop.
void DropCachedRange(int, long long, long long) {}

base::Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return base::ErrnoError("rename", to, errno);
  return nullptr;
}

}  // namespace platform
