// The guardian and supervisor tests run this binary again as the guardian,
// exactly as the device agent runs itself, so its entry comes first here too.
#include <gtest/gtest.h>

#include <cstdlib>

#include "adapters/guard_tests/guard_test_util.h"
#include "adapters/guardian.h"

int main(int argc, char** argv) {
  if (adapters::isGuardianInvocation(argc, argv)) std::_Exit(adapters::runGuardian());
  if (argc >= 2 && std::string(argv[1]) == guard_test::kAgentMode) return guard_test::RunAgentMode(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
