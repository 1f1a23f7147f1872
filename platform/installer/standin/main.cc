// The pkgutil, spctl and xcrun stand-in (see standin_package.h).
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "platform/installer/standin/standin_package.h"

int main(int argc, char** argv) {
  const std::string tool = argc > 0 ? base::Basename(argv[0]) : "";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#ifdef OLVENRAY_TEST_HOOKS
  const bool accept = true;
#else
  const bool accept = false;  // no package passes a release build's stand-in
#endif
  std::string out;
  const int status = platform::installer::RunPackageTool(tool, args, accept, out);
  (void)base::WriteAll(STDOUT_FILENO, out, "standard output");
  return status;
}
