// The macOS forms of process.h.
#include <mach-o/dyld.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/system/process.h"

namespace platform {

// Orphans go to launchd, which reaps them: there is nothing to adopt.
base::Error AdoptOrphanedDescendants() { return nullptr; }

std::string SelfExecutable() {
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  // The loader's path may hold symbolic links and "..".
  char resolved[PATH_MAX];
  if (::realpath(path.data(), resolved) == nullptr) return "";
  return resolved;
}

}  // namespace platform
