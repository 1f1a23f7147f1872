#pragma once
// Fixtures of the guardian and supervisor tests.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/ownership.h"
#include "adapters/runtime.h"
#include "base/context.h"
#include "base/process.h"
#include "testing/scratch.h"

namespace guard_test {

// A stand-in device agent, run as "<this binary> kAgentMode <record path>
// <program> <args...>": starts the program under a guardian, prints
// "<runtime pid> <guardian pid>\n" (or "error: <text>\n") and waits to be
// killed.
inline constexpr const char* kAgentMode = "--guard-test-agent";
int RunAgentMode(int argc, char** argv);

// A fresh private directory in the build tree, removed afterwards
// (read-only entries too).
class TempDir : public testing_support::ScratchDir {
 public:
  TempDir() : ScratchDir("olv-guard") {}
};

std::string Hex64(char c);
adapters::RuntimeOwnership Owner(char instance = 'b');

// The record at path, or an error text.
std::string RecordText(const std::string& path);
// Waits (up to 20 s) until the record at path has this state.
bool WaitForState(const std::string& path, const std::string& state);

// True once no process of the group is left (ESRCH), polling up to `wait`.
bool GroupGone(pid_t group, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
bool ProcessGone(pid_t pid, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// Kills a group left behind by a failing test.
void KillGroup(pid_t group);

// Waits up to 20 s for the process to exit; its exit code, -1 for a signal,
// nullopt when it did not end.
std::optional<int> WaitExit(base::Process& p);

// A runtime's request budget, run on a context cancelled once the runtime
// holds its health check (the fake's "hold_health" marker exists). The
// budget's error text, or "" when it did not end within a generous limit;
// `release` then ends the runtime, so that the budget ends before this
// returns.
std::string BudgetCancelledDuringAHungHealthCheck(adapters::RequestBudgeter& budgeter, const std::string& marker,
                                                  const std::function<void()>& release);

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600);
// The shell, for small runtime scripts: {"/bin/sh", "-c", script}.
base::ProcessSpec Sh(const std::string& script);

}  // namespace guard_test
