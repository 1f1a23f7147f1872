#include "agent/probe.h"

#include <chrono>
#include <cstdlib>

#include "base/flags.h"
#include "base/process.h"

namespace agent {

const base::Error ErrProbeUnavailable = base::NewError("resource probe unavailable");

base::Result<std::string> probeOutput(const base::ContextPtr& ctx, const std::string& path,
                                      const std::vector<std::string>& args) {
  base::ProcessSpec cmd;
  cmd.path = path;
  cmd.args = args;
  // Its own group, so a deadline also ends what it started.
  cmd.new_process_group = true;
  base::RunOptions opts;
  // One byte over the limit is kept so that "more than allowed" is seen.
  opts.stdout_limit = kProbeOutputLimit + 1;
  opts.stderr_limit = 0;
  // A descendant keeping the output open may hold the probe 100 ms at most.
  opts.output_close_wait = std::chrono::milliseconds(100);
  auto r = base::RunProcess(ctx, cmd, opts);
  if (!r) return ErrProbeUnavailable;
  if (r->exit_code != 0 || r->signal != 0) return ErrProbeUnavailable;
  if (r->output_left_open || r->out_truncated || r->out.size() > kProbeOutputLimit) return ErrProbeUnavailable;
  return std::move(r->out);
}

std::chrono::nanoseconds probeLimit() {
#ifdef OLVENRAY_TEST_HOOKS
  if (const char* v = std::getenv(kProbeLimitVariable); v != nullptr && *v != '\0') {
    auto limit = base::ParseDuration(v);
    if (limit.ok() && limit->count() > 0) return *limit;
  }
#endif
  return std::chrono::seconds(2);
}

base::Result<std::string> boundedProbe(const std::string& path, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), probeLimit());
  auto out = probeOutput(ctx, path, args);
  cancel();
  return out;
}

}  // namespace agent
