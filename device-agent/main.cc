#include <cstdlib>

#include "adapters/guardian.h"
#include "device-agent/cli.h"

int main(int argc, char** argv) {
  // Before flags, logging or anything else of the agent: the guardian runs
  // alone, and ends the process itself so that no thread it leaves behind
  // meets the program's exit.
  if (adapters::isGuardianInvocation(argc, argv)) std::_Exit(adapters::runGuardian());
  return deviceagent::Main(argc, argv);
}
