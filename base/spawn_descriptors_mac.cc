// The macOS form of closing a spawned child's other descriptors. Its
// posix_spawn fails whole (EBADF) on a close action for a descriptor that is
// not open, which no listing of ours can rule out while other threads close
// theirs; so the child closes every descriptor it is not told to keep.
// An inherit action, too, fails the spawn for a descriptor not open when it
// runs: the caller adds these after the dup2 actions that open the kept
// ones.
#include <spawn.h>

#include "base/sys.h"

namespace base::sys {

short CloseOthersInChild(posix_spawn_file_actions_t* actions, const std::set<int>& kept) {
  for (int fd : kept) posix_spawn_file_actions_addinherit_np(actions, fd);
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace base::sys
