// The launchctl stand-in (see standin.h).
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "platform/launchctl/standin/standin.h"

int main(int argc, char** argv) {
  // Drops the program name. An argc of 0 gives an empty list, which Run answers with the usage
  // status.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out, err;
  int status = 1;
  auto standin = platform::launchd::StandIn::ForThisUser();
  if (!standin.ok()) {
    err = "launchctl: " + base::Text(standin.error()) + "\n";
  } else {
    status = standin->Run(args, out, err);
  }
  (void)base::WriteAll(STDOUT_FILENO, out, "standard output");
  (void)base::WriteAll(STDERR_FILENO, err, "standard error");
  return status;
}
