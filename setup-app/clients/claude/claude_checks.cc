/*
 * Runs the outside programs that judge a verification workspace, and reads what they report. A
 * coding-tool turn runs the agent runtime interpreter with a process-group wrapper that then
 * becomes the tool, in a fixed environment. Code the tool wrote runs through the same interpreter
 * with a limit-setting wrapper, in isolated mode and with only a short PATH. Both wrappers come
 * from interpreterWrapper, which runs its Python steps and then replaces itself with the program
 * named in its first argument. A failed judgement throws ClaudeSetupFailure, and an unreachable
 * file or program throws PlatformFailure.
 */
#include "setup-app/clients/claude/claude_checks.h"

#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "setup-app/core/child_process.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// What is kept of an independent run's output: far more than unittest's
// report of a handful of tests.
constexpr size_t kCheckOutputBytes = 1 << 20;

// The four tests the independent check runs against what Claude Code wrote.
constexpr const char* kIndependentCheckScript =
    "import sys, unittest, types\n"
    "namespace = {}\n"
    "exec(sys.argv[1], namespace)\n"
    "history_module = types.ModuleType('history')\n"
    "exec(sys.argv[2], history_module.__dict__)\n"
    "add = namespace['add']\n"
    "CalculationHistory = history_module.CalculationHistory\n"
    "class Check(unittest.TestCase):\n"
    "    def test_positive(self): self.assertEqual(add(2, 3), 5)\n"
    "    def test_negative(self): self.assertEqual(add(-2, -3), -5)\n"
    "    def test_zero(self): self.assertEqual(add(0, 0), 0)\n"
    "    def test_history_fields_and_limit(self):\n"
    "        history = CalculationHistory()\n"
    "        for value in range(12): history.add('add', [value, 1], value + 1)\n"
    "        entries = history.entries\n"
    "        self.assertEqual(len(entries), 10)\n"
    "        self.assertEqual(entries, [\n"
    "            {'operation': 'add', 'operands': [value, 1], 'result': value + 1}\n"
    "            for value in range(2, 12)])\n"
    "result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(Check))\n"
    "sys.exit(0 if result.wasSuccessful() and result.testsRun == 4 else 1)";

// Limits for code Claude Code wrote, set by the interpreter on itself before
// it becomes the run (posix_spawn has no place for them, and setting them on
// a started child leaves it a moment without them). No new process may be
// made (the count is per user, so any value below the user's own count
// stops it); macOS takes no address-space limit, which is therefore the one
// allowed to fail.
constexpr long long kMemoryLimit = 1LL << 30;
// 16 MiB for any file the run writes; kMemoryLimit above is 1 GiB of address space.
constexpr long long kFileSizeLimit = 16LL << 20;

// Each limit is set with equal soft and hard values, so the run cannot raise it again before the
// wrapper execs the interpreter with the run's arguments.
std::string LimitWrapper(std::chrono::milliseconds cpu) {
  // CPU time is counted in whole seconds rounded up, so 10000 ms gives 10 and 1500 ms gives 2, and
  // the CPU limit is never shorter than the wall-clock limit.
  const long long seconds = std::chrono::ceil<std::chrono::seconds>(cpu).count();
  return interpreterWrapper("import resource as r\n"
                            "for k,v in ((r.RLIMIT_CPU," + std::to_string(seconds) + "),(r.RLIMIT_FSIZE," +
                            std::to_string(kFileSizeLimit) + "),(r.RLIMIT_NPROC,1)): r.setrlimit(k,(v,v))\n"
                            "try: r.setrlimit(r.RLIMIT_AS,(" + std::to_string(kMemoryLimit) + "," +
                            std::to_string(kMemoryLimit) + "))\n"
                            "except (ValueError,OSError): pass");
}

// A run counts only when it exited by itself with status 0; a run killed at its limit fails
// whatever status it reports.
bool Passed(const ChildOutcome& run) { return !run.killed && run.exitCode == 0; }

// A Claude Code run through the wrapper, as a turn starts it.
void Turn(const std::string& executable, const std::vector<std::string>& claudeArgs, const std::string& workspace,
          const ClaudeVerification& how) {
  // The wrapper's first argument is the tool's executable, so the tool and every process it starts
  // share a process group of their own.
  GroupRun run;
  run.program.path = agentRuntimeInterpreter(how.tools.home);
  run.program.args = {"-c", processGroupWrapper(), executable};
  run.program.args.insert(run.program.args.end(), claudeArgs.begin(), claudeArgs.end());
  run.program.env = verificationEnvironment(how.tools.home, workspace);
  run.program.dir = workspace;
  run.limit = how.turnLimit;  // then SIGKILL at once
  auto ran = runGroupChild(run);
  // A run that cannot start is a platform failure; one that starts and then fails or overruns is a
  // setup failure.
  if (!ran.ok()) throw PlatformFailure(ran.error());
  if (ran->killed || ran->exitCode != 0) {
    throw ClaudeSetupFailure(
        "Claude Code did not complete the post-compaction verification. Project settings were not changed.");
  }
}

}  // namespace

// The closing lines drop LC_CTYPE and exec sys.argv[1] with sys.argv[1:], so the new program sees
// its own path as argv[0].
std::string interpreterWrapper(std::string_view steps) {
  return "import os,sys\n" + std::string(steps) +
         "\nos.environ.pop('LC_CTYPE',None)\nos.execv(sys.argv[1],sys.argv[1:])";
}

// setpgid(0,0) is called only when the process does not already lead its own group.
std::string processGroupWrapper() {
  return interpreterWrapper("os.setpgid(0,0) if os.getpgrp()!=os.getpid() else None");
}

std::string claudeTemporaryRoot(const std::string& temporaryFolder) {
  const std::string path = temporaryFolder.empty() ? "" : base::CleanPath(temporaryFolder);
  // Example: "/Users/me/tmp" passes unchanged, while "/Users/my files/tmp" (a space), a relative
  // "tmp" or an empty folder each give "/tmp".
  bool plain = !path.empty() && path[0] == '/';
  for (char c : path) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-');
  }
  return plain ? path : "/tmp";
}

ClaudeVerification defaultClaudeVerification() {
  ClaudeVerification how;
  how.tools = defaultCodingTools();
  const char* tmp = std::getenv("TMPDIR");
  how.temporaryRoot = claudeTemporaryRoot(tmp != nullptr ? tmp : "/tmp");
  return how;
}

// The path is fixed under the home folder and its existence is not checked here; a missing
// interpreter shows up when a run tries to start it.
std::string agentRuntimeInterpreter(const std::string& home) {
  return base::JoinPath(home, "Library/Application Support/olvenray-device-agent/runtime/bin/python3");
}

// A root whose links cannot be resolved is kept as given; if the resolved path is not plain, /tmp
// is resolved instead, and the literal "/tmp" is used when even that fails.
std::string resolvedTemporaryRoot(const std::string& root) {
  char resolved[PATH_MAX];
  std::string path = ::realpath(root.c_str(), resolved) != nullptr ? resolved : root;
  if (claudeTemporaryRoot(path) != path) {
    path = ::realpath("/tmp", resolved) != nullptr ? resolved : "/tmp";
  }
  return path;
}

// The error_code form reports failures instead of throwing them, so cleanup that runs while an
// exception unwinds raises nothing of its own.
WorkspaceRemoval::~WorkspaceRemoval() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

ChildOutcome runModelCode(const std::string& interpreter, const std::string& folder,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ChildRun run;
  run.program.path = interpreter;
  // The first -I keeps the wrapper's interpreter isolated from PYTHON* variables and user
  // site-packages; the interpreter path after the wrapper is what gets exec'd, and the caller's
  // args carry their own -I.
  run.program.args = {"-I", "-c", LimitWrapper(limit), interpreter};
  run.program.args.insert(run.program.args.end(), args.begin(), args.end());
  // Only PATH is passed, so the model's code sees no HOME, TMPDIR or other variable from this app.
  run.program.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  run.program.dir = folder;
  // Output past 1 MiB is dropped; stderr joins the same stream, so unittest's report, which it
  // writes to stderr, ends up in out.
  run.outputLimit = kCheckOutputBytes;
  run.mergeError = true;
  run.endGroup = true;
  run.limit = limit;
  auto ran = runChild(run);
  if (!ran.ok()) throw PlatformFailure(ran.error());
  return std::move(*ran);
}

// Example: in "Ran 3 tests in 0.1s\nRan 12 tests", kFirst stops at 3 and kLast goes on to 12; "Ran
// x" and "Ran 5 files" are skipped because no digits, or no " test", follow them.
std::optional<int64_t> unittestRanCount(std::string_view output, RanLine which) {
  constexpr std::string_view kRan = "Ran ", kTest = " test";
  std::optional<int64_t> count;
  // No "Ran " begins inside another one or inside a run of digits, so the
  // search goes on after the digits and each byte is looked at a few times.
  for (size_t at = output.find(kRan); at != std::string_view::npos; at = output.find(kRan, at)) {
    const size_t digits = at + kRan.size();
    at = digits;
    while (at < output.size() && output[at] >= '0' && output[at] <= '9') ++at;
    if (at == digits || output.substr(at, kTest.size()) != kTest) continue;
    // A digit run that ParseInt64 cannot hold, such as twenty nines, counts as 0, which
    // unittestReportPassed then rejects.
    count = base::ParseInt64(output.substr(digits, at - digits)).value_or(0);
    if (which == RanLine::kFirst) break;
  }
  return count;
}

bool unittestReportPassed(std::string_view output, RanLine which) {
  const auto count = unittestRanCount(output, which);
  // "OK" is searched for across the whole output, not only after the chosen line.
  return count && *count >= 1 && output.find("OK") != std::string_view::npos;
}

std::string readWorkspaceFile(const std::string& workspace, const std::string& name, size_t limit) {
  auto text = base::ReadRegularFile(base::JoinPath(workspace, name), limit, false);
  if (!text.ok()) throw PlatformFailure(text.error());
  return std::move(*text);
}

std::vector<std::string> verificationEnvironment(const std::string& home, const std::string& workspace) {
  // Unlike a model-code run, PATH here also holds /opt/homebrew/bin and /usr/local/bin, and TMPDIR
  // puts temporary files inside the workspace.
  return {"HOME=" + home, "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + workspace,
          "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1"};
}

void verifyClaudeArithmetic(const std::string& workspace, const ClaudeVerification& how) {
  // The text comparison comes first, so a wrong calculator fails before any code the tool wrote is
  // run.
  const std::string calculator = readWorkspaceFile(workspace, "calculator.py");
  if (trimWhitespaceAndNewlines(calculator) != kCorrectedCalculator) {
    throw ClaudeSetupFailure("The calculator implementation did not match the verified fixture.");
  }
  const std::string history = readWorkspaceFile(workspace, "history.py");
  const std::string interpreter = agentRuntimeInterpreter(how.tools.home);

  // kLast takes the final "Ran N tests" line, so lines that the tests print earlier cannot stand
  // in for unittest's summary.
  ChildOutcome discovery = runModelCode(interpreter, workspace,
                                        {"-I", "-m", "unittest", "discover", "-s", workspace, "-v"}, how.discoveryLimit);
  if (!Passed(discovery) || !unittestReportPassed(discovery.out, RanLine::kLast)) {
    throw ClaudeSetupFailure("The independent test discovery found no passing tests. Project settings were not changed.");
  }

  // The script gets the two sources as argv[1] and argv[2]. Its history test adds 12 entries with
  // results 1 to 12 and expects only the last 10, operands [2, 1] through [11, 1].
  ChildOutcome script =
      runModelCode(interpreter, workspace, {"-I", "-c", kIndependentCheckScript, calculator, history}, how.scriptLimit);
  // The script exits 1 unless exactly four tests ran and all passed, and its output must also hold
  // that summary and "OK".
  if (!Passed(script) || script.out.find("Ran 4 tests") == std::string::npos ||
      script.out.find("OK") == std::string::npos) {
    throw ClaudeSetupFailure("Independent calculator tests failed. Project settings were not changed.");
  }
}

void runClaudeTurn(const std::string& executable, const std::string& config, const std::string& workspace,
                   const std::string& session, const std::string& prompt, const std::string& tools,
                   const ClaudeVerification& how) {
  // Each turn resumes the session by its id with the given settings file, an empty
  // --setting-sources value, an empty MCP server map under --strict-mcp-config, and dontAsk
  // permissions.
  std::vector<std::string> args = {"-p",
                                   prompt,
                                   "--resume",
                                   session,
                                   "--settings",
                                   config,
                                   "--setting-sources",
                                   "",
                                   "--strict-mcp-config",
                                   "--mcp-config",
                                   "{\"mcpServers\":{}}",
                                   "--permission-mode",
                                   "dontAsk"};
  // Empty tools passes an empty --tools value; otherwise Read, Edit, Write and Bash are offered
  // and --allowedTools carries the caller's patterns.
  if (tools.empty()) {
    args.insert(args.end(), {"--tools", ""});
  } else {
    args.insert(args.end(), {"--tools", "Read,Edit,Write,Bash", "--allowedTools", tools});
  }
  Turn(executable, args, workspace, how);
}

void runClaudeCompactionReleaseDiagnostic(const std::string& executable, const std::string& config,
                                          const std::string& workspace, const std::string& session,
                                          const std::string& nonce, const ClaudeVerification& how) {
  // The compaction turn gets no tools; the second turn may read within the workspace and edit only
  // post_compaction.json.
  runClaudeTurn(executable, config, workspace, session,
                "/compact Preserve the Olvenray fixture requirements and evidence table.", "", how);
  const std::string recorded = base::JoinPath(workspace, "post_compaction.json");
  runClaudeTurn(executable, config, workspace, session,
                "After compaction, read evidence.json and check.txt. Write post_compaction.json with exactly "
                "{\"nonce\":\"" +
                    nonce + "\",\"requirements\":[\"calculator\",\"history\",\"readme\"]}. Do not change other files.",
                "Read(/" + workspace + "/**),Edit(/" + recorded + ")", how);

  const base::json::Value want = base::json::Value::array({"calculator", "history", "readme"});
  // Whatever keeps it from being read or parsed is told as this one failure.
  bool recalled = false;
  // The record is read as a regular file of at most 1 MiB; a missing file or JSON that does not
  // parse leaves recalled false.
  if (auto text = base::ReadRegularFile(recorded, 1 << 20, false); text.ok()) {
    auto value = base::json::ParseExact(*text);
    // The nonce must equal this run's nonce, and requirements must be the three ids in this exact
    // order; other keys are allowed.
    recalled = value.ok() && value->is_object() && value->contains("nonce") && (*value)["nonce"] == nonce &&
               value->contains("requirements") && (*value)["requirements"] == want;
  }
  if (!recalled) {
    throw ClaudeSetupFailure(
        "Claude Code did not retain the verified requirements after compaction. Project settings were not changed.");
  }
}

}  // namespace setupapp
