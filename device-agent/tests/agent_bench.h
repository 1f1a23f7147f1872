#pragma once
// The device agent's service bench (testing/agent_bench.h) under the names
// the device-agent tests use, with their file and plan helpers.
#include "device-agent/tests/files_fixture.h"
#include "device-agent/tests/plan_fixture.h"
#include "testing/agent_bench.h"

namespace deviceagent_test {

using testing_support::AgentBench;
using testing_support::RegexEscape;

}  // namespace deviceagent_test
