/*
 * Calls waitpid with WNOHANG in a loop until no exited child remains or it fails, retrying only
 * when a signal interrupts it.
 */
#include "platform/system/process.h"

#include <sys/wait.h>

#include <cerrno>

namespace platform {

void ReapExitedChildren() {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace platform
