// The managed runtime's guardian is the running program started again, so
// this test program takes the guardian's entry first, as the agent does; it
// also runs as the stand-in agent that the crash tests kill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "adapters/guardian.h"
#include "device-agent/service_tests/stand_in_agent.h"

int main(int argc, char** argv) {
  if (adapters::isGuardianInvocation(argc, argv)) std::_Exit(adapters::runGuardian());
  if (argc >= 2 && std::string(argv[1]) == deviceagent_test::kStandInAgent) {
    return deviceagent_test::RunStandInAgent(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
