#pragma once
// How a macOS measuring tool is run: absolute path, no shell, no standard
// input, standard error dropped, 2 s and 65536 bytes of output at most.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace agent {

// A probe runner: program path and arguments to standard output. Every
// measurement takes one, so it can be given recorded outputs.
using ProbeFunc =
    std::function<base::Result<std::string>(const std::string& path, const std::vector<std::string>& args)>;

// Any probe failure; the cause is not kept.
extern const base::Error ErrProbeUnavailable;  // "resource probe unavailable"
constexpr size_t kProbeOutputLimit = 65536;

// Runs the program until it exits or ctx ends (it is then killed, with any
// children it left in its process group).
base::Result<std::string> probeOutput(const base::ContextPtr& ctx, const std::string& path,
                                      const std::vector<std::string>& args);
// probeOutput under a 2 s deadline.
base::Result<std::string> boundedProbe(const std::string& path, const std::vector<std::string>& args);

}  // namespace agent
