#include <sys/stat.h>

#include "base/context.h"
#include "base/process.h"
#include "platform/system/system.h"

namespace platform {

base::Result<std::string> ProductVersionFrom(const std::string& program, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  base::ProcessSpec cmd;
  cmd.path = program;
  cmd.args = {"-productVersion"};
  base::RunOptions opts;
  opts.stdout_limit = 4096;
  opts.stderr_limit = 4096;
  auto res = base::RunProcess(ctx, cmd, opts);
  cancel();
  if (!res.ok()) return res.error();
  // A nonzero exit is an error even when the program produced output.
  if (res->exit_code != 0) {
    return base::NewError("sw_vers exited with status " + std::to_string(res->exit_code));
  }
  return res->out;
}

base::Result<std::string> ProductVersion(std::chrono::milliseconds limit) {
  const std::string program = OLVENRAY_SW_VERS_PATH;
  const std::string standin = OLVENRAY_STANDIN_MACOS_VERSION;
  struct stat st;
  if (!standin.empty() && (program.empty() || ::stat(program.c_str(), &st) != 0)) return standin + "\n";
  return ProductVersionFrom(program, limit);
}

}  // namespace platform
