// The plain POSIX form of closing a spawned child's other descriptors, which
// Linux builds with OLVENRAY_POSIX_FORMS to test it. macOS has a form of its
// own: its posix_spawn fails whole on a close action for a descriptor that
// another thread closed after the listing here.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/sys.h"

namespace base::sys {

// The descriptors open now, from /dev/fd where the system lists them, else
// by asking for each up to the limit. One opened by another thread after
// this has close-on-exec (ours do, under the spawn fence).
short CloseOthersInChild(posix_spawn_file_actions_t* actions, const std::set<int>& kept) {
  std::vector<int> open;
  if (DIR* d = ::opendir("/dev/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const char* const last = e->d_name + std::strlen(e->d_name);
      int fd = -1;
      const auto [end, ec] = std::from_chars(e->d_name, last, fd);
      if (ec == std::errc() && end == last && fd != own) open.push_back(fd);
    }
    ::closedir(d);
  } else {
    const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
    for (int fd = 0; fd < limit; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    }
  }
  for (int fd : open) {
    if (!kept.count(fd)) posix_spawn_file_actions_addclose(actions, fd);
  }
  return 0;
}

}  // namespace base::sys
