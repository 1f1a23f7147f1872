#include <cstdlib>

#include "adapters/guardian.h"
#include "base/signals.h"
#include "device-agent/cli.h"

int main(int argc, char** argv) {
  // A write to a reader gone must fail, never end the program (macOS raises
  // its signal for the whole process).
  base::IgnoreBrokenPipes();
  // Before flags, logging or anything else of the agent: the guardian runs
  // alone, and ends the process itself so that no thread it leaves behind
  // meets the program's exit.
  if (adapters::isGuardianInvocation(argc, argv)) std::_Exit(adapters::runGuardian());
  return deviceagent::Main(argc, argv);
}
