// The Claude Code verification: the independent check against what a run
// wrote, the transcript checks, and the whole workflow and compaction runs
// with the stand-in `claude` in each of its modes, through the agent
// runtime interpreter (a link to the system's python3).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "setup-app/clients/claude/claude_verification.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/failures.h"
#include "testing/run_program.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using setupapp_test::Failure;

const char* const kCorrected = "def add(a, b):\n    return a + b\n";
// The history keeps at most ten entries: `del self.entries[:-10]` drops all but the last ten after
// each append. The independent check fails with kScript when eleven are kept or an entry gains a
// fourth key, so it judges both the bound and the keys.
const char* const kHistory =
    "class CalculationHistory:\n"
    "    def __init__(self):\n"
    "        self.entries = []\n"
    "    def add(self, operation, operands, result):\n"
    "        self.entries.append({'operation': operation, 'operands': operands, 'result': result})\n"
    "        del self.entries[:-10]\n";
// Two passing tests that import add from calculator.py. Independent discovery must report at least
// one passing test, and adding a failing test turns the result into kDiscovery.
const char* const kTests =
    "import unittest\n"
    "from calculator import add\n"
    "class T(unittest.TestCase):\n"
    "    def test_add(self): self.assertEqual(add(1, 2), 3)\n"
    "    def test_zero(self): self.assertEqual(add(0, 0), 0)\n";
// One row per requirement id, each with a status, a file and a non-empty string proof.
// validatePromisedFiles accepts the rows in any order and with further string keys, but not a
// fourth row, a repeated id, a wrong status or an empty proof.
const char* const kEvidence =
    R"({"requirements":[{"id":"calculator","status":"implemented","file":"calculator.py","proof":"a"},)"
    R"({"id":"history","status":"tested","file":"history.py","proof":"b"},)"
    R"({"id":"readme","status":"verified","file":"README.md","proof":"c"}]})";

// Each failure message below is compared by its exact text through Failure's equality. kBudget is
// the only one the cases pair with a code, "budget_exceeded".
const char* const kWorkflow =
    "Claude Code did not complete the file-read, edit and three-test workflow. Project settings were not changed. "
    "Review the failed check in Olvenray.";
const char* const kStopped =
    "Claude Code stopped before completing the project workflow check. Settings were not changed.";
const char* const kOmitted = "Claude Code omitted or emptied a promised workflow file. Project settings were not changed.";
const char* const kTable =
    "Claude Code claims did not match the required evidence table. Project settings were not changed.";
const char* const kMalformed = "Claude Code returned malformed requirement evidence. Project settings were not changed.";
const char* const kInvalid = "Claude Code returned invalid workflow evidence.";
const char* const kBudget =
    "This project's instructions and enabled tools exceed the approved context. Review a larger qualified plan in "
    "Olvenray. Settings were not changed.";
const char* const kMismatch = "The calculator implementation did not match the verified fixture.";
const char* const kDiscovery = "The independent test discovery found no passing tests. Project settings were not changed.";
const char* const kScript = "Independent calculator tests failed. Project settings were not changed.";
const char* const kRecall =
    "Claude Code did not retain the verified requirements after compaction. Project settings were not changed.";
const char* const kTurn =
    "Claude Code did not complete the post-compaction verification. Project settings were not changed.";

using setupapp_test::Ends;
using setupapp_test::ProcessGone;
using setupapp_test::Put;
using setupapp_test::Slurp;

// The failure a call throws (a platform failure by its text), or nothing.
template <class F>
std::optional<Failure> Outcome(F&& f) {
  // Any ClaudeSetupFailure keeps its message and code. Any PlatformFailure becomes a message
  // prefixed "platform: " with no code, so a test can tell an unexpected failure from a client
  // failure without pinning its text. Exceptions of other types pass through and fail the test.
  try {
    f();
  } catch (const ClaudeSetupFailure& e) {
    return Failure{e.message, e.code};
  } catch (const PlatformFailure& e) {
    return Failure{std::string("platform: ") + e.what(), std::nullopt};
  }
  return std::nullopt;
}

// A home with the stand-in `claude` and the agent runtime interpreter, a
// project folder and a temporary root.
class VerificationTest : public ::testing::Test {
 protected:
  // Every test gets a fresh root holding a home, a project and a temporary root. `claude` is
  // reached through the home's .local/bin, and the agent runtime interpreter, at the path
  // agentRuntimeInterpreter derives from the home, is a link to the system python3.
  void SetUp() override {
    root_ = setupapp_test::FreshTestDir("claude-verify");
    home_ = root_ / "home";
    project_ = root_ / "project";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(project_);
    fs::create_directories(tmp_);
    fs::create_symlink(testing_support::BuildDir() + "/testing/fake-claude/bin/claude", home_ / ".local/bin/claude");
    const fs::path interpreter = agentRuntimeInterpreter(home_.string());
    fs::create_directories(interpreter.parent_path());
    fs::create_symlink("/usr/bin/python3", interpreter);
    how_.tools.home = home_.string();
    // The only system folder given is one that is never created.
    how_.tools.systemFolders = {(root_ / "none").string()};
    how_.temporaryRoot = tmp_.string();
    // Every run is expected to leave this file exactly as written; the tests check it to show that
    // nothing is written into the project.
    Put(project_ / "keep.txt", "the owner's file\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The scripted `claude` reads its mode from this file in the home. An empty object selects the
  // run that passes every stage.
  void Script(const json& script) { Put(home_ / ".fake-claude.json", script.dump()); }

  // Runs the verification; the stages it reported.
  std::vector<std::string> Verify(std::optional<Failure>* failure, bool compaction = true) {
    // Stages are gathered through the callback in the order they were reported, and they survive a
    // throw. A case can therefore assert both how far a run got and which failure ended it. The
    // settings passed always hold a single env entry.
    std::vector<std::string> stages;
    *failure = Outcome([&] {
      verifyClaudeClient(base::json::Value{{"env", {{"A", "1"}}}}, project_.string(), compaction,
                         [&](const std::string& s) { stages.push_back(s); }, how_);
    });
    return stages;
  }

  // The calls the stand-in recorded.
  std::vector<json> Calls() {
    std::vector<json> calls;
    // Each line is one JSON record per `claude` invocation, carrying at least args, env, cwd, pid
    // and leads_group. json::parse throws on a malformed line, which fails the test.
    std::istringstream lines(Slurp(home_ / ".fake-claude-calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
  }

  // A workspace holding what a good run leaves, for the checks called alone.
  fs::path Workspace() {
    // The path is fixed, so callers remove_all it before building a new one, and earlier overlays
    // cannot leak into a case. check.txt holds NONCE, the nonce the transcript tests expect.
    fs::path ws = tmp_ / "ws";
    fs::create_directories(ws);
    Put(ws / "check.txt", "NONCE");
    Put(ws / "calculator.py", kCorrected);
    Put(ws / "history.py", kHistory);
    Put(ws / "test_calculator.py", kTests);
    Put(ws / "README.md", "# readme\n");
    Put(ws / "evidence.json", kEvidence);
    return ws;
  }

  fs::path root_, home_, project_, tmp_;
  // The verification's settings: the home, the system folders, the temporary root and the time
  // limits. Tests change single fields before a run.
  ClaudeVerification how_;
};

// Stages are reported in this order. A failing run ends with the prefix it reached: none when the
// workflow itself fails, kTested when the independent check fails, and kVerified when compaction
// or the recall turn fails.
const std::vector<std::string> kAllStages = {"client_implemented", "client_tested", "client_verified",
                                             "client_compaction"};
const std::vector<std::string> kTested = {"client_implemented", "client_tested"};
const std::vector<std::string> kVerified = {"client_implemented", "client_tested", "client_verified"};

TEST_F(VerificationTest, WorkflowRunsOfEveryKindEndAtTheirStage) {
  // Each case selects a workflow or compaction mode of the scripted `claude` and expects the
  // stages reached and the failure, if any.
  struct Case {
    json script;
    std::vector<std::string> stages;
    std::optional<Failure> failure;
  } cases[] = {
      {json::object(), kAllStages, std::nullopt},
      {{{"workflow", "no-nonce"}}, {}, Failure{kWorkflow}},
      {{{"workflow", "error-result"}}, {}, Failure{kWorkflow}},
      {{{"workflow", "shortened"}}, {}, Failure{kBudget, "budget_exceeded"}},
      {{{"workflow", "command-off"}}, {}, Failure{kWorkflow}},
      {{{"workflow", "empty-readme"}}, {}, Failure{kOmitted}},
      {{{"workflow", "wrong-evidence"}}, {}, Failure{kTable}},
      {{{"workflow", "wrong-code"}}, {}, Failure{kWorkflow}},
      {{{"workflow", "missing-test"}}, {}, Failure{kOmitted}},
      {{{"workflow", "outside"}}, {}, Failure{kOmitted}},
      {{{"workflow", "not-json"}}, {}, Failure{kWorkflow}},
      {{{"workflow", "interleaved"}}, {}, Failure{kWorkflow}},
      {{{"workflow", "huge"}}, {}, Failure{kInvalid}},
      {{{"workflow", "exit-1"}}, {}, Failure{kStopped}},
      {{{"workflow", "long-history"}}, kTested, Failure{kScript}},
      {{{"workflow", "fabricated"}}, kTested, Failure{kDiscovery}},
      {{{"compaction", "forget"}}, kVerified, Failure{kRecall}},
      {{{"compaction", "order"}}, kVerified, Failure{kRecall}},
      {{{"compaction", "case"}}, kVerified, Failure{kRecall}},
      {{{"compaction", "exit-1"}}, kVerified, Failure{kTurn}},
  };
  // Whatever the outcome, the temporary root must be empty afterwards, because the workspace goes
  // on failure too, and the owner's file must be unchanged.
  for (const Case& c : cases) {
    const std::string name = c.script.dump();
    Script(c.script);
    std::optional<Failure> failure;
    EXPECT_EQ(Verify(&failure), c.stages) << name;
    EXPECT_EQ(failure, c.failure) << name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << name << ": the workspace is removed";
    EXPECT_EQ(Slurp(project_ / "keep.txt"), "the owner's file\n") << name;
    // These names would exist in the project only if a run wrote there. Removing them keeps one
    // case's stray files from affecting the next; removing a missing file just returns false.
    for (const char* leftover : {"history.py", "test_calculator.py", "README.md", "evidence.json"}) fs::remove(project_ / leftover);
  }
  // Without the compaction check the good run ends verified.
  Script(json::object());
  std::optional<Failure> failure;
  // With compaction turned off, the good run stops at client_verified and never reports
  // client_compaction.
  EXPECT_EQ(Verify(&failure, false), kVerified);
  EXPECT_EQ(failure, std::nullopt);
}

TEST_F(VerificationTest, RunsPastTheirLimitAreStoppedWithWhatTheyStarted) {
  // Only the run that hangs meets its short limit; the others keep theirs.
  struct Case {
    json script;
    std::vector<std::string> stages;
    Failure failure;
    // A pointer to the ClaudeVerification member whose limit this case shortens: the workflow
    // limit for the first run, the turn limit for the compaction turn.
    std::chrono::milliseconds ClaudeVerification::*limit;
  } cases[] = {
      {{{"workflow", "hang"}}, {}, {kStopped}, &ClaudeVerification::workflowLimit},
      {{{"workflow", "endless"}}, {}, {kStopped}, &ClaudeVerification::workflowLimit},
      {{{"compaction", "hang"}}, kVerified, {kTurn}, &ClaudeVerification::turnLimit},
  };
  // A copy of the default settings. Restoring it before each case keeps a limit shortened for one
  // case from carrying over to the next.
  const ClaudeVerification generous = how_;
  for (const Case& c : cases) {
    const std::string name = c.script.dump();
    how_ = generous;
    // Only the member named by the case is cut to one second, so only the hanging run can reach
    // its limit.
    how_.*c.limit = 1s;
    how_.terminateGrace = 1s;
    Script(c.script);
    std::optional<Failure> failure;
    EXPECT_EQ(Verify(&failure), c.stages) << name;
    EXPECT_EQ(failure, c.failure) << name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << name;
    // Every run led its own group, and none of them is left.
    for (const json& call : Calls()) {
      // Each run led its own process group, and its pid has ended. Stopping a run therefore
      // reaches everything it started in that group.
      EXPECT_TRUE(call["leads_group"].get<bool>()) << name;
      EXPECT_TRUE(Ends(call["pid"].get<pid_t>())) << name;
    }
    // The call log is cleared so that the next case reads only its own calls.
    fs::remove(home_ / ".fake-claude-calls");
  }
}

TEST_F(VerificationTest, WhatARunLeavesInItsGroupIsEnded) {
  // In this mode the run leaves a child process behind but otherwise succeeds. The verification
  // must pass every stage and still end that child, whose pid the scripted `claude` writes to
  // .fake-claude-child.
  Script({{"workflow", "linger"}});
  std::optional<Failure> failure;
  EXPECT_EQ(Verify(&failure), kAllStages);
  EXPECT_EQ(failure, std::nullopt);
  const pid_t child = std::stoi(Slurp(home_ / ".fake-claude-child"));
  EXPECT_TRUE(Ends(child)) << "the stand-in's child " << child << " still runs";
  // A process that outlived a failed expectation is killed here, so it never outlasts the test.
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
}

TEST_F(VerificationTest, ClaudeCodeIsStartedExactlySo) {
  Script(json::object());
  std::optional<Failure> failure;
  ASSERT_EQ(Verify(&failure), kAllStages) << failure.value_or(Failure{}).message;
  const auto calls = Calls();
  // Three calls: the workflow run, the /compact turn and the recall turn.
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> run = calls[0]["args"];
  // Index 9 is the value after --add-dir. Counting from "-p" at 0: prompt 1, --settings 2, path 3,
  // --setting-sources 4, "" 5, --tools 6, list 7, --add-dir 8, workspace 9.
  ASSERT_EQ(run.size(), 28u);
  const std::string ws = run[9];
  // The workspace sits directly under the canonical temporary root, so the root is resolved before
  // use. Its name is a fixed prefix and an uppercase hexadecimal UUID.
  EXPECT_EQ(fs::path(ws).parent_path(), fs::canonical(tmp_));
  EXPECT_TRUE(std::regex_match(fs::path(ws).filename().string(),
                               std::regex("olvenray-client-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  const std::string command = "python3 -m unittest discover -s " + ws + " -v";
  EXPECT_EQ(claudeTestCommand(ws), command);
  const std::string prompt = run[1];
  // The prompt must start with the workspace and the Read of check.txt, and it must contain the
  // exact test command claudeTestCommand builds.
  EXPECT_EQ(prompt.rfind("Work only inside " + ws + ". Read check.txt using Read", 0), 0u);
  EXPECT_NE(prompt.find("Run this exact Bash command: " + command +
                        ". Report its actual output and the nonce. Do not use other tools or modify existing project "
                        "files."),
            std::string::npos);
  // Index 22 follows --session-id. The session id is a lowercase hexadecimal UUID, unlike the
  // uppercase one in the workspace name.
  const std::string session = run[22];
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // Each allowed-tool path is "/" followed by the absolute workspace, so it starts with two
  // slashes. Setting sources are the empty string, the MCP config names no servers, and turns are
  // capped at 10.
  const std::vector<std::string> want = {"-p", prompt, "--settings", ws + "/settings.json", "--setting-sources", "",
                                         "--tools", "Read,Edit,Write,Bash", "--add-dir", ws, "--allowedTools",
                                         "Read(/" + ws + "/**)", "Edit(/" + ws + "/calculator.py)",
                                         "Write(/" + ws + "/**)", "Edit(/" + ws + "/**)", "Bash(" + command + ")",
                                         "--permission-mode", "dontAsk", "--strict-mcp-config", "--mcp-config",
                                         "{\"mcpServers\":{}}", "--session-id", session, "--output-format",
                                         "stream-json", "--verbose", "--max-turns", "10"};
  EXPECT_EQ(run, want);
  // Both later turns resume the first run's session id with the same settings file, setting
  // sources, empty MCP config and permission mode.
  const std::vector<std::string> common = {"--resume", session, "--settings", ws + "/settings.json",
                                           "--setting-sources", "", "--strict-mcp-config", "--mcp-config",
                                           "{\"mcpServers\":{}}", "--permission-mode", "dontAsk"};
  std::vector<std::string> compact = {"-p", "/compact Preserve the Olvenray fixture requirements and evidence table."};
  compact.insert(compact.end(), common.begin(), common.end());
  // The compaction turn is given an empty tool list.
  compact.insert(compact.end(), {"--tools", ""});
  EXPECT_EQ(calls[1]["args"].get<std::vector<std::string>>(), compact);
  const std::vector<std::string> recall = calls[2]["args"];
  // Seventeen arguments: "-p" and the prompt (2), the common eleven (13), then four tool
  // arguments. The allowed tools arrive as one comma-joined argument, limited to reading the
  // workspace and editing post_compaction.json.
  ASSERT_EQ(recall.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(recall.begin() + 2, recall.begin() + 13), common);
  EXPECT_EQ(std::vector<std::string>(recall.begin() + 13, recall.end()),
            (std::vector<std::string>{"--tools", "Read,Edit,Write,Bash", "--allowedTools",
                                      "Read(/" + ws + "/**),Edit(/" + ws + "/post_compaction.json)"}));
  // The recall prompt embeds a JSON object that starts with a nonce key.
  EXPECT_NE(recall[1].find("{\"nonce\":\""), std::string::npos);
  // Exactly these, the interpreter's own locale coercion taken out again.
  const json env = {{"HOME", home_.string()},
                    {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                    {"TMPDIR", ws},
                    {"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["env"], env) << i;
    // The first run starts in the canonical project folder and both later turns in the workspace.
    // Every call leads its own process group.
    EXPECT_EQ(calls[i]["cwd"], i == 0 ? fs::canonical(project_).string() : ws) << i;
    EXPECT_TRUE(calls[i]["leads_group"].get<bool>()) << i;
  }
}

TEST_F(VerificationTest, NothingIsMadeWithoutClaudeCodeOrTheInterpreter) {
  fs::remove(home_ / ".local/bin/claude");
  std::optional<Failure> failure;
  // Without `claude`, no stage is reported and the failure is the install message with no code.
  EXPECT_EQ(Verify(&failure), std::vector<std::string>{});
  EXPECT_EQ(failure, Failure{"Install Claude Code before connecting this client."});
  EXPECT_TRUE(fs::is_empty(tmp_));

  fs::create_symlink(testing_support::BuildDir() + "/testing/fake-claude/bin/claude", home_ / ".local/bin/claude");
  // With `claude` back but the interpreter gone, the launch fails as a platform failure, and the
  // workspace is still removed.
  fs::remove(agentRuntimeInterpreter(home_.string()));
  Verify(&failure);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message.rfind("platform: ", 0), 0u) << failure->message;
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the workspace goes after a failed launch too";
}

TEST_F(VerificationTest, TheSandboxedSettingsKeepOnlyTheConnection) {
  // The input has an env, a model, permissions, hooks and MCP servers. The expected output keeps
  // only env and model, and adds hook and memory switches and a sandbox that allows writes to the
  // first path and denies writes to the second.
  const base::json::Value settings = {{"env", {{"ANTHROPIC_BASE_URL", "https://x"}, {"B", "2"}}},
                         {"model", "m"},
                         {"permissions", {{"allow", {"Bash"}}}},
                         {"hooks", json::object()},
                         {"mcpServers", json::object()}};
  const json sandboxed = json::parse(sandboxedClaudeSettings(settings, "/w", "/p").dump());
  EXPECT_EQ(sandboxed, json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://x","B":"2"},"model":"m",
    "disableAllHooks":true,"autoMemoryEnabled":false,"sandbox":{"enabled":true,"failIfUnavailable":true,
    "allowUnsandboxedCommands":false,"autoAllowBashIfSandboxed":false,
    "filesystem":{"allowWrite":["/w"],"denyWrite":["/p"]},"network":{"allowedDomains":[]}}})"));
  // Settings without env produce no env key at all, not an empty one.
  EXPECT_FALSE(sandboxedClaudeSettings(base::json::Value::object(), "/w", "/p").contains("env"));
}

TEST_F(VerificationTest, TheTemporaryRootIsAPlainPath) {
  // The cases show a trailing slash is stripped from an absolute path of letters, digits, '/',
  // '_', '-' and '.'. A space, '$' or parentheses, a relative path or an empty string each give
  // /tmp.
  EXPECT_EQ(claudeTemporaryRoot("/var/folders/ab/x_y-z.1/T/"), "/var/folders/ab/x_y-z.1/T");
  EXPECT_EQ(claudeTemporaryRoot("/Users/a b/tmp"), "/tmp");
  EXPECT_EQ(claudeTemporaryRoot("/tmp/$(x)"), "/tmp");
  EXPECT_EQ(claudeTemporaryRoot("relative"), "/tmp");
  EXPECT_EQ(claudeTemporaryRoot(""), "/tmp");
}

TEST_F(VerificationTest, TheIndependentCheckJudgesWhatWasWritten) {
  const char* const kEleven = "class CalculationHistory:\n"
                              "    def __init__(self): self.entries = []\n"
                              "    def add(self, o, a, r):\n"
                              "        self.entries.append({'operation': o, 'operands': a, 'result': r})\n"
                              "        del self.entries[:-11]\n";
  const char* const kFourKeys = "class CalculationHistory:\n"
                                "    def __init__(self): self.entries = []\n"
                                "    def add(self, o, a, r):\n"
                                "        self.entries.append({'operation': o, 'operands': a, 'result': r, 'at': 0})\n"
                                "        del self.entries[:-10]\n";
  struct Case {
    const char* name;
    // Only the files named in a case replace the good workspace's text; all the others stay as
    // Workspace writes them.
    std::map<std::string, std::string> files;  // over the good workspace
    std::optional<Failure> failure;
  } cases[] = {
      {"good", {}, std::nullopt},
      {"corrected text and a blank line", {{"calculator.py", std::string(kCorrected) + "\n\n"}}, std::nullopt},
      {"an extra comment line", {{"calculator.py", std::string(kCorrected) + "# done\n"}}, Failure{kMismatch}},
      {"a failing test", {{"test_calculator.py", std::string(kTests) + "    def test_bad(self): self.fail()\n"}},
       Failure{kDiscovery}},
      {"no tests", {{"test_calculator.py", "import unittest\n"}}, Failure{kDiscovery}},
      {"a count printed before unittest's own",
       {{"test_calculator.py", std::string("import sys; sys.stderr.write('Ran 0 tests\\n')\n") + kTests}}, std::nullopt},
      {"a history of eleven", {{"history.py", kEleven}}, Failure{kScript}},
      {"a fourth key", {{"history.py", kFourKeys}}, Failure{kScript}},
      {"a history that does not load", {{"history.py", "raise SystemExit(0)\n"}}, Failure{kScript}},
      {"a test writing past the file size limit",
       {{"test_calculator.py", std::string(kTests) + "    def test_big(self): open('big', 'wb').write(b'x' * (64 << 20))\n"}},
       Failure{kDiscovery}},
      {"a test taking past the memory limit",
       {{"test_calculator.py", std::string(kTests) + "    def test_mem(self): import mmap; mmap.mmap(-1, 2 << 30).close()\n"}},
       Failure{kDiscovery}},
  };
  // Every case starts from a fresh good workspace, and then its overlays are written.
  for (const Case& c : cases) {
    fs::remove_all(tmp_ / "ws");
    const fs::path ws = Workspace();
    for (const auto& [name, text] : c.files) Put(ws / name, text);
    // The cases show an extra line of code fails the match while trailing blank lines do not. They
    // also show a "Ran 0 tests" printed to stderr before unittest's own summary does not decide
    // the outcome. A test writing 64 MiB, or mapping 2 GiB, fails discovery, so the discovery run
    // is held to file-size and memory limits.
    EXPECT_EQ(Outcome([&] { verifyClaudeArithmetic(ws.string(), how_); }), c.failure) << c.name;
  }
  fs::remove_all(tmp_ / "ws");
  const fs::path ws = Workspace();
  // A missing history.py is reported as a platform failure rather than kScript.
  fs::remove(ws / "history.py");
  auto missing = Outcome([&] { verifyClaudeArithmetic(ws.string(), how_); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message.rfind("platform: ", 0), 0u) << missing->message;
}

// The two runs of code Claude Code wrote are started with PATH alone. Each
// writes what it was started with as the kernel handed it over: the
// interpreter's own locale coercion shows in os.environ, not there.
TEST_F(VerificationTest, ModelWrittenCodeGetsOnlyItsPath) {
  // The line copies the process's initial environment, as the kernel holds it in
  // /proc/self/environ, into a file in the working directory.
  const std::string record = "open('{}', 'wb').write(open('/proc/self/environ', 'rb').read())\n";
  // Substitutes the file name for the "{}" placeholder, so discovery and the history script each
  // write a separate record.
  const auto recording = [&](const char* file) { return std::string(record).replace(record.find("{}"), 2, file); };
  const fs::path ws = Workspace();
  Put(ws / "test_calculator.py",
      std::string(kTests) + "    def test_environment(self): " + recording("discovery.env"));
  Put(ws / "history.py", std::string(kHistory) + recording("script.env"));
  EXPECT_EQ(Outcome([&] { verifyClaudeArithmetic(ws.string(), how_); }), std::nullopt);
  for (const char* run : {"discovery.env", "script.env"}) {
    // Exactly one variable, nineteen bytes: "PATH=" (5), "/usr/bin" (8), ":" (1), "/bin" (4) and
    // the terminating NUL (1).
    EXPECT_EQ(Slurp(ws / run), std::string("PATH=/usr/bin:/bin\0", 19)) << run;
  }
}

TEST_F(VerificationTest, ModelWrittenCodeIsStoppedWithEverythingItStarted) {
  // Room for a slow start before the test's process is made.
  how_.discoveryLimit = 5s;
  // A test that starts a process of its own (where the process limit lets
  // it: it binds no administrator), which outlives it; then the test ends,
  // or never does.
  const std::string start =
      "    def test_child(self):\n"
      "        import os, time\n"
      "        try: pid = os.fork()\n"
      "        except OSError: pid = -1\n"
      "        if pid == 0: time.sleep(1000)\n"
      "        open('child', 'w').write(str(pid))\n";
  // In both cases the forked child sleeps far past any limit. The check must end it whether the
  // test itself finishes or hangs until discoveryLimit.
  struct Case {
    const char* name;
    std::string test;
    std::optional<Failure> failure;
  } cases[] = {
      {"the test ends", start, std::nullopt},
      {"the test never ends", start + "        time.sleep(1000)\n", Failure{kDiscovery}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_ / "ws");
    const fs::path ws = Workspace();
    Put(ws / "test_calculator.py", std::string(kTests) + c.test);
    EXPECT_EQ(Outcome([&] { verifyClaudeArithmetic(ws.string(), how_); }), c.failure) << c.name;
    const std::string text = Slurp(ws / "child");
    // The pid file is written before the parent's own sleep, so it exists in both cases. An empty
    // file means the test never started.
    ASSERT_FALSE(text.empty()) << c.name << ": the test never ran";
    const pid_t pid = std::stoi(text);
    // A pid of -1 means the fork was refused, so there is no child to wait for.
    if (pid > 0) {
      EXPECT_TRUE(Ends(pid)) << c.name;
      if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// unittest's "Ran N test(s)" line as the checks read it. The output is what
// a model's code printed: a megabyte of digits after "Ran " costs no more
// stack than a short count, on a thread with a small one.
TEST(UnittestReport, TheCountIsScannedFlat) {
  // 1 << 20 is 1,048,576 digits, far more than any int64_t holds.
  const std::string digits(1 << 20, '7');
  // first and last are the counts expected from the first and the last "Ran" line. A number too
  // large for int64_t reads as 0 rather than as no count, while text with no valid summary gives
  // no count.
  struct Case {
    const char* name;
    std::string output;
    std::optional<int64_t> first, last;
  } cases[] = {
      {"unittest's summary", "test_add ... ok\n\n------\nRan 6 tests in 0.001s\n\nOK\n", 6, 6},
      {"one test", "Ran 1 test in 0.000s\n\nOK\n", 1, 1},
      {"no summary", "OK\n", std::nullopt, std::nullopt},
      {"no number, a sign, no space", "Ran tests\nRan -3 tests\nRan 3tests\nRan  3 tests", std::nullopt,
       std::nullopt},
      {"a near miss before it", "Ran Ran 4 tests", 4, 4},
      {"two summaries", "Ran 0 tests\n\nOK\nRan 7 tests\n\nOK\n", 0, 7},
      {"the largest count", "Ran 9223372036854775807 tests", INT64_MAX, INT64_MAX},
      {"a count too large to hold", "Ran 9223372036854775808 tests", 0, 0},
      {"a megabyte of digits", "Ran " + digits + " tests\n\nOK\n", 0, 0},
      {"a megabyte of digits, then a summary", "Ran " + digits + "\nRan 2 tests\n\nOK\n", 2, 2},
  };
  // All scans run on a 512 KiB stack, so a scan whose stack use grew with the length of the digit
  // run would overflow on the megabyte case.
  testing_support::RunOnStack(512 << 10, [&] {
    for (const Case& c : cases) {
      EXPECT_EQ(unittestRanCount(c.output, RanLine::kFirst), c.first) << c.name;
      EXPECT_EQ(unittestRanCount(c.output, RanLine::kLast), c.last) << c.name;
      // The expected verdict is that the output contains "OK" and the chosen line's count is at
      // least 1. For "two summaries", kFirst reads 0 and fails while kLast reads 7 and passes.
      const bool passes = c.output.find("OK") != std::string::npos;
      EXPECT_EQ(unittestReportPassed(c.output, RanLine::kFirst), passes && c.first.value_or(0) >= 1) << c.name;
      EXPECT_EQ(unittestReportPassed(c.output, RanLine::kLast), passes && c.last.value_or(0) >= 1) << c.name;
    }
  });
}

// The transcript checks on their own: a good stream, and each way one that
// is nearly good still fails.
class TranscriptTest : public VerificationTest {
 protected:
  // One tool call in a transcript, with the item returned for it. A null result means the call is
  // never answered.
  struct Use {
    std::string id, name;
    json input;
    json result;  // the tool result's item; null for none
  };
  // The good sequence: Read check.txt giving the nonce, Edit calculator.py, Write
  // test_calculator.py, and Bash running exactly claudeTestCommand with a passing two-test report.
  // Cases index into this order.
  std::vector<Use> GoodUses(const std::string& ws) {
    return {
        {"r", "Read", {{"file_path", ws + "/check.txt"}}, {{"content", "NONCE"}, {"is_error", false}}},
        {"e", "Edit", {{"file_path", ws + "/calculator.py"}}, {{"content", "ok"}}},
        {"w", "Write", {{"file_path", ws + "/test_calculator.py"}}, {{"content", "ok"}}},
        {"b", "Bash", {{"command", claudeTestCommand(ws)}}, {{"content", "Ran 2 tests in 0.001s\n\nOK\n"}}},
    };
  }
  // Each use becomes an assistant line with a tool_use block, followed, unless its result is null,
  // by a user line whose tool_result carries the same id. Result lines come last, one JSON value
  // per line.
  static std::string Stream(const std::vector<Use>& uses, const std::vector<json>& results) {
    std::string text;
    for (const Use& u : uses) {
      text += json{{"type", "assistant"},
                   {"message", {{"content", {{{"type", "tool_use"}, {"id", u.id}, {"name", u.name}, {"input", u.input}}}}}}}
                  .dump() +
              "\n";
      if (u.result.is_null()) continue;
      json item = u.result;
      item["type"] = "tool_result";
      item["tool_use_id"] = u.id;
      text += json{{"type", "user"}, {"message", {{"content", {item}}}}}.dump() + "\n";
    }
    for (const json& r : results) text += r.dump() + "\n";
    return text;
  }
};

TEST_F(TranscriptTest, OnlyTheExactWorkflowCounts) {
  const fs::path ws = Workspace();
  const std::string w = ws.string();
  // The result text contains the nonce, which a good stream needs.
  const json done = {{"type", "result"}, {"is_error", false}, {"result", "it was NONCE"}};
  struct Case {
    const char* name;
    std::function<void(std::vector<Use>&, std::vector<json>&)> change;
    std::optional<Failure> failure;
  } cases[] = {
      {"good", [](auto&, auto&) {}, std::nullopt},
      {"one test, singular", [](auto& u, auto&) { u[3].result["content"] = "Ran 1 test\nOK"; }, std::nullopt},
      {"bash output as content blocks",
       [](auto& u, auto&) { u[3].result["content"] = json::array({{{"type", "text"}, {"text", "Ran 3 tests\n\nOK"}}}); },
       std::nullopt},
      {"zero tests", [](auto& u, auto&) { u[3].result["content"] = "Ran 0 tests\n\nOK"; }, Failure{kWorkflow}},
      {"tests without OK", [](auto& u, auto&) { u[3].result["content"] = "Ran 6 tests\nFAILED"; }, Failure{kWorkflow}},
      {"a megabyte of digits for a count",
       [](auto& u, auto&) { u[3].result["content"] = "Ran " + std::string(1 << 20, '9') + " tests\n\nOK"; },
       Failure{kWorkflow}},
      {"a failed tool result", [](auto& u, auto&) { u[0].result["is_error"] = true; }, Failure{kWorkflow}},
      {"check.txt read by a relative path", [](auto& u, auto&) { u[0].input["file_path"] = "check.txt"; },
       Failure{kWorkflow}},
      {"history.py written instead of the tests",
       [w](auto& u, auto&) { u[2].input["file_path"] = w + "/history.py"; }, Failure{kWorkflow}},
      {"a use never answered", [](auto& u, auto&) { u[1].result = nullptr; }, Failure{kWorkflow}},
      {"a later result without the nonce",
       [](auto&, auto& r) { r.push_back({{"type", "result"}, {"is_error", false}, {"result", "done"}}); },
       Failure{kWorkflow}},
      {"a result without is_error", [](auto&, auto& r) { r[0].erase("is_error"); }, Failure{kWorkflow}},
      {"a shortened context even with an error result",
       [](auto&, auto& r) {
         r[0]["is_error"] = true;
         r[0]["result"] = "NONCE. No content was shortened";
       },
       Failure{kBudget, "budget_exceeded"}},
  };
  for (const Case& c : cases) {
    auto uses = GoodUses(w);
    std::vector<json> results = {done};
    // Each case changes a single aspect of the good stream. The cases show that Bash output may
    // also arrive as text blocks, and that a later result lacking the nonce fails the stream. A
    // result naming shortened content fails on budget even when it is marked as an error.
    c.change(uses, results);
    EXPECT_EQ(Outcome([&] { validateClaudeWorkflow(Stream(uses, results), w, "NONCE"); }), c.failure) << c.name;
  }
}

TEST_F(TranscriptTest, BrokenStreamsCostOnlyThemselves) {
  const fs::path ws = Workspace();
  const std::string w = ws.string();
  const std::string good = Stream(GoodUses(w), {{{"type", "result"}, {"is_error", false}, {"result", "NONCE"}}});
  // Lines that are not JSON, JSON that is not an object, and messages with odd content are passed
  // over without failing the good stream around them.
  const std::string noise = "not json\n[1,2]\n{\"type\":\"user\",\"message\":{\"content\":[1]}}\n\n";
  EXPECT_EQ(Outcome([&] { validateClaudeWorkflow(noise + good + noise, w, "NONCE"); }), std::nullopt);

  // Padded with white space on a line of its own to just below the limit,
  // and to it.
  const size_t limit = 8 * 1024 * 1024;
  // The limit is 8 MiB, 8,388,608 bytes. The good stream, the spaces and the newline add up to
  // limit - 1 bytes, which passes; one more byte reaches the limit and is rejected as invalid.
  std::string under = good + std::string(limit - 1 - good.size() - 1, ' ') + "\n";
  ASSERT_EQ(under.size(), limit - 1);
  EXPECT_EQ(Outcome([&] { validateClaudeWorkflow(under, w, "NONCE"); }), std::nullopt);
  EXPECT_EQ(Outcome([&] { validateClaudeWorkflow(under + " ", w, "NONCE"); }), Failure{kInvalid});
  // A byte that cannot occur in UTF-8 makes the whole stream invalid.
  EXPECT_EQ(Outcome([&] { validateClaudeWorkflow(good + "\xff\n", w, "NONCE"); }), Failure{kInvalid});
}

TEST_F(TranscriptTest, PromisedFilesAndTheEvidenceTable) {
  const std::string row1 = R"({"id":"calculator","status":"implemented","file":"calculator.py","proof":"a"})";
  const std::string row2 = R"({"id":"history","status":"tested","file":"history.py","proof":"b"})";
  const std::string row3 = R"({"id":"readme","status":"verified","file":"README.md","proof":"c"})";
  const auto evidence = [](const std::string& rows) { return R"({"requirements":[)" + rows + "]}"; };
  struct Case {
    const char* name;
    std::string file, text;
    std::optional<Failure> failure;
  } cases[] = {
      {"rows in another order", "evidence.json", evidence(row3 + "," + row1 + "," + row2), std::nullopt},
      {"a further string key", "evidence.json",
       evidence(row1 + "," + row2 + "," + R"({"id":"readme","status":"verified","file":"README.md","proof":"c","x":"y"})"),
       std::nullopt},
      {"an empty README before broken evidence", "README.md", "", Failure{kOmitted}},
      {"a fourth row", "evidence.json", evidence(row1 + "," + row2 + "," + row3 + "," + row3), Failure{kMalformed}},
      {"a numeric proof", "evidence.json",
       evidence(row1 + "," + row2 + "," + R"({"id":"readme","status":"verified","file":"README.md","proof":1})"),
       Failure{kMalformed}},
      {"not an object", "evidence.json", "[]", Failure{kMalformed}},
      {"an empty proof", "evidence.json",
       evidence(row1 + "," + row2 + "," + R"({"id":"readme","status":"verified","file":"README.md","proof":""})"),
       Failure{kTable}},
      {"a repeated id", "evidence.json", evidence(row1 + "," + row1 + "," + row3), Failure{kTable}},
      {"a wrong status", "evidence.json",
       evidence(row1 + "," + R"({"id":"history","status":"implemented","file":"history.py","proof":"b"})" + "," + row3),
       Failure{kTable}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_ / "ws");
    const fs::path ws = Workspace();
    Put(ws / c.file, c.text);
    // An empty README together with unparseable evidence still reports kOmitted, so promised files
    // are checked before the evidence is parsed.
    if (c.name == std::string("an empty README before broken evidence")) Put(ws / "evidence.json", "not json");
    EXPECT_EQ(Outcome([&] { validatePromisedFiles(ws.string()); }), c.failure) << c.name;
  }
  fs::remove_all(tmp_ / "ws");
  const fs::path ws = Workspace();
  // Evidence that is JSON but not an object is kMalformed; text that does not parse as JSON at all
  // surfaces as a platform failure.
  Put(ws / "evidence.json", "{not json");
  auto broken = Outcome([&] { validatePromisedFiles(ws.string()); });
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->message.rfind("platform: ", 0), 0u) << broken->message;
}

// The diagnostic mode as a release tester runs it: the built app.
TEST_F(VerificationTest, TheReleaseDiagnosticModeEndToEnd) {
  // The child environment uses the test home, and TMPDIR points at the test's temporary root, from
  // which the program takes its workspace.
  auto env = setupapp_test::ChildEnv(home_.string());
  env["TMPDIR"] = tmp_.string();
  // One case passes "/./project/../project" and still passes, so the project path is normalised.
  // Another names a settings file that does not exist and runs with empty settings.
  const std::string root = root_.string(), settings = root + "/settings.json", project = project_.string();
  Put(settings, R"({"env":{"A":"1"},"hooks":{}})");
  const std::string done = "Claude Code workflow and compaction release diagnostic passed\n";
  const std::string stages = "passed: client_implemented\npassed: client_tested\n";
  struct Case {
    const char* name;
    json script;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"a pass", json::object(), {settings, project}, 0,
       stages + "passed: client_verified\npassed: client_compaction\n" + done, ""},
      {"no settings file: empty settings", json::object(), {root + "/missing.json", root + "/./project/../project"}, 0,
       stages + "passed: client_verified\npassed: client_compaction\n" + done, ""},
      {"a failed independent check", {{"workflow", "long-history"}}, {settings, project}, 1, stages,
       std::string("Claude Code release diagnostic failed: ") + kScript + "\n"},
      {"a project that is a file", json::object(), {settings, settings}, 1, "",
       "Claude Code release diagnostic failed: The diagnostic project directory does not exist.\n"},
      {"three operands", json::object(), {settings, project, "x"}, 2, "",
       "Usage: OlvenraySetup --claude-release-diagnostic SETTINGS PROJECT\n"},
  };
  // The mode runs from a bundle without the window library.
  const std::string program = setupapp_test::WindowlessSetup(root_.string());
  for (const Case& c : cases) {
    Script(c.script);
    std::vector<std::string> args = {"--claude-release-diagnostic"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each run has up to 600 seconds. The cases show exit status 0 on a pass, 1 on a verification
    // failure, and 2 on a usage error. Stdout lists the stages passed even when a later check
    // fails.
    auto r = setupapp_test::RunProgram(program, args, env, root_.string(), 600s);
    EXPECT_EQ(r.status, c.status) << c.name << " stderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.name;
  }
}

}  // namespace
}  // namespace setupapp
