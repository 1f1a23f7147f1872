#pragma once
// The checks that judge a Claude Code verification workspace after the
// headless workflow run: the independent check (the code Claude Code wrote,
// run by the agent runtime interpreter) and the compaction check (the
// conversation compacted and resumed, the nonce and requirement ids still
// recalled). With them the means both use to run outside programs: the
// interpreter, the process-group wrapper and the verification environment.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup-app/clients/executables.h"
#include "setup-app/core/child_process.h"

namespace setupapp {

// Where a verification finds its programs and how long each may take.
struct ClaudeVerification {
  CodingTools tools;          // Claude Code's places and the home folder
  std::string temporaryRoot;  // where the workspace is made
  std::chrono::milliseconds workflowLimit{std::chrono::seconds(600)};
  std::chrono::milliseconds terminateGrace{std::chrono::seconds(3)};
  std::chrono::milliseconds turnLimit{std::chrono::seconds(600)};
  std::chrono::milliseconds discoveryLimit{std::chrono::seconds(15)};
  std::chrono::milliseconds scriptLimit{std::chrono::seconds(10)};
};
// This user's: the home folder from $HOME; the temporary root from $TMPDIR
// (or "/tmp"), see claudeTemporaryRoot.
ClaudeVerification defaultClaudeVerification();

// The temporary root a workspace goes in: the given folder when its path is
// made only of letters, digits and "/._-" (the path goes unquoted into a
// shell command that the transcript must show exactly), else "/tmp".
std::string claudeTemporaryRoot(const std::string& temporaryFolder);

// The temporary root with its links resolved, still plain by the rule of
// claudeTemporaryRoot (else /tmp's resolved path).
std::string resolvedTemporaryRoot(const std::string& root);

// Removes a disposable workspace with everything in it on every way out;
// a failure of the removal is ignored.
struct WorkspaceRemoval {
  std::string path;
  ~WorkspaceRemoval();
};

// The python3 that runs Claude Code and the independent check, in the
// per-user folder under the home folder; neither program writes it.
std::string agentRuntimeInterpreter(const std::string& home);

// An interpreter script (given after "-c") that runs the Python statements
// of `steps` (os and sys imported) and then becomes the program named by its
// first argument, with the arguments from there on and exactly the
// environment the caller gave: the interpreter's own locale coercion adds
// LC_CTYPE to it at start-up, which is taken out again (no caller gives
// one). Every wrapper of a run is made by it.
std::string interpreterWrapper(std::string_view steps);

// Makes its process lead a process group of its own (unless it already
// does) and becomes the program, as interpreterWrapper.
std::string processGroupWrapper();

// Exactly the environment a Claude Code run gets: HOME, PATH, TMPDIR (the
// workspace) and automatic memory turned off.
std::vector<std::string> verificationEnvironment(const std::string& home, const std::string& workspace);

// A run of code a coding tool wrote: the interpreter with the arguments, in
// the folder, with only PATH=/usr/bin:/bin, its output and errors in one
// stream (the first MiB kept). It runs with CPU time, memory, file size and
// process limits, in a process group killed whole at the time limit and
// once it exits. Throws PlatformFailure when it cannot be started.
ChildOutcome runModelCode(const std::string& interpreter, const std::string& folder,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Which of unittest's "Ran N test(s)" lines a check goes by.
enum class RanLine { kFirst, kLast };

// The N of a "Ran N test" or "Ran N tests" line of unittest's report in the
// output (the first or the last such line), 0 when N is too large to hold,
// nothing without such a line. The output is what a model's code printed:
// read by a plain scan, linear in time and flat in stack, whatever its size.
std::optional<int64_t> unittestRanCount(std::string_view output, RanLine which);

// Whether unittest's report tells of a pass: its chosen "Ran N test(s)" line
// with N at least 1, and "OK". The run's exit status is the caller's to judge.
bool unittestReportPassed(std::string_view output, RanLine which);

// A file that Claude Code wrote in the workspace, read as a regular file
// (never through a link, never blocking on what is not a file) up to the
// limit. Throws PlatformFailure.
std::string readWorkspaceFile(const std::string& workspace, const std::string& name, size_t limit = 1 << 20);

// The corrected calculator, compared without white space at either end.
inline constexpr const char* kCorrectedCalculator = "def add(a, b):\n    return a + b";

// The workspace's calculator.py is the corrected text, its own tests pass
// under unittest discovery, and the fixed four-test script passes against
// its calculator.py and history.py. Both runs are code Claude Code wrote:
// they run with CPU time, memory, file size and process limits, in a
// process group killed whole at the time limit and once they exit. Throws
// ClaudeSetupFailure, or PlatformFailure (a file unreadable, the
// interpreter missing).
void verifyClaudeArithmetic(const std::string& workspace,
                            const ClaudeVerification& how = defaultClaudeVerification());

// One headless turn of the workflow run's conversation (resumed by its
// session id) with the prompt, in the workspace; tools empty: none at all.
// Throws ClaudeSetupFailure (an exit status other than 0, a run past its
// limit) or PlatformFailure (not started).
void runClaudeTurn(const std::string& executable, const std::string& config, const std::string& workspace,
                   const std::string& session, const std::string& prompt, const std::string& tools,
                   const ClaudeVerification& how = defaultClaudeVerification());

// Compacts the conversation with "/compact", then has it write
// post_compaction.json, which must hold the nonce and the requirement ids
// in order. Throws as runClaudeTurn, or ClaudeSetupFailure.
void runClaudeCompactionReleaseDiagnostic(const std::string& executable, const std::string& config,
                                          const std::string& workspace, const std::string& session,
                                          const std::string& nonce,
                                          const ClaudeVerification& how = defaultClaudeVerification());

}  // namespace setupapp
