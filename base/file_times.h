#pragma once
// A file's times as stat(2) gives them. Linux and macOS keep them to the
// nanosecond under fields named differently (file_times_linux.cc,
// file_times_mac.cc); the plain POSIX form (file_times_posix.cc) reads the
// whole seconds that every system names alike.
#include <sys/stat.h>
#include <time.h>

namespace base {

struct FileTimes {
  struct timespec modified {};  // the contents
  struct timespec changed {};   // the inode: contents, links, owner or mode
};

FileTimes TimesOf(const struct stat& st);

inline bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace base
