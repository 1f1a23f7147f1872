/*
 * On Linux, makes this process adopt descendants orphaned from now on, with nothing to do
 * elsewhere, and collects its exited children without blocking.
 */
#include "platform/macos/process_group.h"

#include <sys/wait.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "base/files.h"

namespace platform {

base::Error AdoptOrphanedDescendants() {
#if defined(__linux__)
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return base::ErrnoError("prctl", "PR_SET_CHILD_SUBREAPER", errno);
#endif
  return nullptr;
}

void ReapExitedChildren() {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    // Interrupted by a signal, so try again; a 0 (none exited yet) or any other failure ends the
    // loop.
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace platform
