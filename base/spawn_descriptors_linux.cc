// The Linux form of closing a spawned child's other descriptors.
#include <spawn.h>

#include "base/sys.h"

namespace base::sys {

// glibc skips a close action whose descriptor is not open, so the numbers
// below the kept ones are named without looking; one action closes the rest.
short CloseOthersInChild(posix_spawn_file_actions_t* actions, const std::set<int>& kept) {
  const int above = kept.empty() ? 0 : *kept.rbegin() + 1;
  for (int fd = 0; fd < above; ++fd) {
    if (!kept.count(fd)) posix_spawn_file_actions_addclose(actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(actions, above);
  return 0;
}

}  // namespace base::sys
