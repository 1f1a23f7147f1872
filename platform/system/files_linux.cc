// The Linux forms of the file facilities in system.h: O_DIRECT with
// posix_fadvise stand in for F_NOCACHE, renameat2 for renamex_np.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/system/system.h"

namespace platform {

base::Error SetFileCacheBypass(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return base::ErrnoError("fcntl", "F_GETFL", errno);
  const int want = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (want != flags && ::fcntl(fd, F_SETFL, want) == -1) return base::ErrnoError("fcntl", "O_DIRECT", errno);
  return nullptr;
}

base::Error DisableFileCache(int fd) {
  if (!SetFileCacheBypass(fd, true)) return nullptr;
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  if (rc == 0) rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A pipe or device has no cached pages to keep out; only files can fail.
  if (rc != 0 && rc != ESPIPE) return base::ErrnoError("fadvise", "POSIX_FADV_NOREUSE", rc);
  return nullptr;
}

void DropCachedRange(int fd, long long offset, long long len) {
  (void)::posix_fadvise(fd, offset, len, POSIX_FADV_DONTNEED);
}

base::Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::ErrnoError("rename", to, errno);
  }
  return nullptr;
}

}  // namespace platform
