/*
 * Keeps bulk file I/O out of the OS page cache and renames without overwriting, choosing the means
 * per platform: F_NOCACHE where it exists, otherwise O_DIRECT with posix_fadvise hints. The
 * functions that return a base::Error give nullptr on success.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/macos/macos.h"

namespace platform {

// Turns caching off or back on; without F_NOCACHE it uses the O_DIRECT status flag, and skips
// F_SETFL when the flag already matches.
base::Error SetFileCacheBypass(int fd, bool on) {
#ifdef F_NOCACHE
  if (::fcntl(fd, F_NOCACHE, on ? 1 : 0) == -1) return base::ErrnoError("fcntl", "F_NOCACHE", errno);
#else
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return base::ErrnoError("fcntl", "F_GETFL", errno);
  const int want = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (want != flags && ::fcntl(fd, F_SETFL, want) == -1) return base::ErrnoError("fcntl", "O_DIRECT", errno);
#endif
  return nullptr;
}

base::Error DisableFileCache(int fd) {
#ifdef F_NOCACHE
  return SetFileCacheBypass(fd, true);
#else
  // Once O_DIRECT is set nothing more is done; only when it cannot be set are the fadvise hints
  // tried instead.
  if (!SetFileCacheBypass(fd, true)) return nullptr;
  // SEQUENTIAL is asked for only after NOREUSE succeeds. posix_fadvise returns the error number
  // rather than setting errno, which is why rc is passed on.
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  if (rc == 0) rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A pipe or device has no cached pages to keep out; only files can fail.
  if (rc != 0 && rc != ESPIPE) return base::ErrnoError("fadvise", "POSIX_FADV_NOREUSE", rc);
#endif
  return nullptr;
}

// Does nothing where F_NOCACHE exists; otherwise asks the kernel to drop the range's cached pages,
// a len of 0 meaning up to the end of the file, and ignores the result.
void DropCachedRange(int fd, long long offset, long long len) {
#ifndef F_NOCACHE
  (void)::posix_fadvise(fd, offset, len, POSIX_FADV_DONTNEED);
#endif
}

// Fails instead of replacing when to already exists, with the check and the rename done as one
// step.
base::Error RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return base::ErrnoError("rename", to, errno);
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::ErrnoError("rename", to, errno);
  }
#endif
  return nullptr;
}

}  // namespace platform
