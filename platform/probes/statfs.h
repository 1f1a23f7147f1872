#pragma once
// File-system free space (statfs) of the volume that holds a path.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::probes {

struct FsSpace {
  uint64_t available_blocks = 0;  // blocks free for unprivileged users
  int64_t block_size = 0;
};

// Errors carry errno (base::ErrnoOf / base::IsNotExist).
base::Result<FsSpace> StatFs(const std::string& path);

}  // namespace platform::probes
