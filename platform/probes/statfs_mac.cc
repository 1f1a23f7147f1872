/*
 * Reads statfs for the volume holding a path and returns its blocks available to unprivileged
 * users together with its block size; a failure carries errno and the path.
 */
#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>

#include "base/files.h"
#include "platform/probes/statfs.h"

namespace platform::probes {

base::Result<FsSpace> StatFs(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return base::ErrnoError("statfs", path, errno);
  FsSpace s;
  s.available_blocks = static_cast<uint64_t>(st.f_bavail);
  s.block_size = static_cast<int64_t>(st.f_bsize);
  return s;
}

}  // namespace platform::probes
