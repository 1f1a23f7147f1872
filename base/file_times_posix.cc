// The plain POSIX form of file_times.h: whole seconds, so a change within
// the same second that keeps the file's size and inode goes unseen.
#include "base/file_times.h"

namespace base {

FileTimes TimesOf(const struct stat& st) {
  FileTimes t;
  t.modified.tv_sec = st.st_mtime;
  t.changed.tv_sec = st.st_ctime;
  return t;
}

}  // namespace base
