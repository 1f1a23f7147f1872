#include "device-agent/cli.h"

namespace deviceagent {
int Main(int, char**) { return 1; }
}  // namespace deviceagent
