/*
 * Runs the background service's start-up steps in a process of its own, then the work of one mode.
 * It loads the state, settles any pending termination, marks the status as completion unknown and
 * retries runtime recovery, in that order. All of this happens before the mode is looked at, so
 * even an unknown mode runs recovery. Each failure prints one line on standard error and returns
 * 1.
 */
#include "device-agent/service_tests/stand_in_agent.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "agent/api.h"
#include "agent/configuration.h"
#include "device-agent/llama_plan.h"
#include "device-agent/modes.h"
#include "device-agent/reconciliation.h"
#include "device-agent/service_attempt.h"
#include "device-agent/staging.h"
#include "device-agent/status.h"
#include "product/product.h"

namespace deviceagent_test {
namespace {

// Prints the failure as "error: <what>: <text>" and returns 1, the exit status used for every
// failure.
int Fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "error: %s: %s\n", what.c_str(), base::Text(err).c_str());
  return 1;
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int RunStandInAgent(int argc, char** argv) {
  // argv[0] is the program and argv[1] the flag that selected this path, so the four operands are
  // argv[2] to argv[5].
  if (argc != 6) return Fail("usage", base::NewError("mode, api url, state path and key"));
  const std::string mode = argv[2], api = argv[3], state_path = argv[4], key = argv[5];
  auto ctx = base::Context::Background();
  auto state = agent::LoadState(state_path);
  if (!state.ok()) return Fail("state", state.error());
  const agent::DeviceClient device{deviceagent::deviceServiceClient(), api, state->DeviceID, state->AgentToken};

  if (auto err = deviceagent::pendingTermination(ctx, product::TerminationPath(state_path), device)) {
    return Fail("pending termination", err);
  }
  const deviceagent::serviceStatusWriter status(state_path);
  // Set before recovery runs, so a process killed during recovery leaves completion unknown as its
  // last status.
  status.Write(product::kStatusCompletionUnknown);
  if (auto err = deviceagent::retryRuntimeRecovery(ctx, product::RuntimeOwnerPath(state_path), device)) {
    return Fail("recovery", err);
  }
  if (mode == "recover") return 0;

  if (mode == "serve") {
    auto config = agent::FetchConfiguration(ctx, device, key);
    if (!config.ok()) return Fail("configuration", config.error());
    std::map<std::string, int> attempts;
    // The attempts map starts empty because this process prepares only once, so no earlier failure
    // counts against the plan.
    auto attempt = deviceagent::prepareServiceAttempt(ctx, device, key, state_path, status, *config, attempts,
                                                      deviceagent::llamaAvailableBudget);
    // On failure the attempt is ended first and its own error is dropped, so the reported error is
    // the preparation's.
    if (attempt.outcome) {
      (void)deviceagent::endServiceAttempt(ctx, device, state_path, status, *config, attempt);
      return Fail("preparation", attempt.outcome);
    }
    status.Write(product::kStatusServing);
    // Serving here means holding the prepared runtime until the process is killed; this never
    // returns.
    WaitToBeKilled();
  }
  if (mode == "stage") {
    for (;;) {
      // Each round is independent of the last, as the service's passes are.
      (void)deviceagent::preparePendingArtifacts(ctx, device, key, &status);
      // Errors from each round are ignored, and the pause stops the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return Fail("mode", base::NewError("unknown mode " + mode));
}

}  // namespace deviceagent_test
