#pragma once
// How a macOS measuring tool is run: absolute path, no shell, no standard
// input, standard error dropped, 2 s and 65536 bytes of output at most.
#include <chrono>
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
#ifdef OLVENRAY_TEST_HOOKS
// Test builds: OLVENRAY_TEST_PROBE_LIMIT=<duration> ("60s") replaces the 2 s,
// so a loaded test machine's slow stand-in tools are not taken as missing.
inline constexpr char kProbeLimitVariable[] = "OLVENRAY_TEST_PROBE_LIMIT";
#endif
// How long boundedProbe lets a tool run: 2 s, or in test builds as set above.
std::chrono::nanoseconds probeLimit();
// probeOutput under the probeLimit() deadline.
base::Result<std::string> boundedProbe(const std::string& path, const std::vector<std::string>& args);

}  // namespace agent
