// The Linux forms of process.h.
#include <limits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/system/process.h"

namespace platform {

base::Error AdoptOrphanedDescendants() {
  // From here on, descendants whose parent exits are reparented to this process, so
  // ReapExitedChildren can collect them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return base::ErrnoError("prctl", "PR_SET_CHILD_SUBREAPER", errno);
  return nullptr;
}

std::string SelfExecutable() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, so the string is built from the length it returns.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace platform
