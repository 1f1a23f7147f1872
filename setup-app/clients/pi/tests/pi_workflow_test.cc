// The Pi workflow check with the stand-in `pi` in each of its ways of
// working, judged by the four checks through the system's python3, and the
// unit-test and script runs on their own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "setup-app/clients/pi/pi_workflow.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/failures.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

using Checks = std::vector<std::pair<std::string, std::string>>;

using setupapp_test::Ends;
using setupapp_test::ProcessGone;
using setupapp_test::Put;
using setupapp_test::Slurp;

// What a call ended with: the runner's message for a failed check, a
// platform failure by its text, or nothing.
template <class F>
std::optional<std::string> Outcome(F&& f) {
  try {
    f();
  } catch (const ClaudeSetupFailure& e) {
    return e.message;
  } catch (const PlatformFailure& e) {
    // Platform failures are told apart by this prefix, which NoCheckRunsWithoutPiOrTheInterpreter
    // looks for.
    return std::string("platform: ") + e.what();
  } catch (const PiWorkflowError&) {
    // Workflow errors are reduced to one fixed text, so the cases only see that one occurred.
    return std::string("workflow error");
  }
  return std::nullopt;
}

// The module the tests written by Workspace import; kOneTest's single test passes against it.
const char* const kCalculator =
    "def add(a, b): return a + b\n"
    "def subtract(a, b): return a - b\n";
const char* const kOneTest =
    "import unittest\n"
    "from calculator import add\n"
    "class T(unittest.TestCase):\n"
    "    def test_add(self): self.assertEqual(add(1, 2), 3)\n";

// A home with the stand-in `pi` and a temporary root.
class PiWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = setupapp_test::FreshTestDir("pi-workflow");
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(tmp_);
    fs::create_symlink(testing_support::BuildDir() + "/testing/fake-pi/bin/pi", home_ / ".local/bin/pi");
    how_.tools.home = home_.string();
    // The only system folder is one that is never created, so no pi is found outside the home.
    how_.tools.systemFolders = {(root_ / "none").string()};
    how_.temporaryRoot = tmp_.string();
    how_.serviceBaseURL = "https://service.test";
  }
  void TearDown() override { fs::remove_all(root_); }

  void Mode(const std::string& mode) { Put(home_ / ".fake-pi.json", json{{"workflow", mode}}.dump()); }

  // Runs the workflow with a runner that records each check's outcome.
  std::optional<std::string> Verify(Checks* checks) {
    // Records each check's outcome in order and turns any failure into "check failed: <name>",
    // which Verify returns.
    PiCheckRunner run = [checks](const std::string& check, const std::function<void()>& body) {
      try {
        body();
      } catch (...) {
        checks->push_back({check, "failed"});
        throw ClaudeSetupFailure("check failed: " + check);
      }
      checks->push_back({check, "passed"});
    };
    // The model name keeps its space; PiIsStartedExactlySo shows how it reaches pi's arguments.
    return Outcome([&] { verifyPiClient("the-token", "qwen3 coder", run, how_); });
  }

  std::vector<json> Calls() {
    std::vector<json> calls;
    std::istringstream lines(Slurp(home_ / ".fake-pi-calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
  }

  pid_t Child() { return std::stoi(Slurp(home_ / ".fake-pi-child")); }

  // A workspace of the run's own for the test and script runs alone.
  fs::path Workspace(const std::string& tests) {
    // Recreated empty on each call, so each case sees only its own test file.
    const fs::path ws = tmp_ / "ws";
    fs::remove_all(ws);
    fs::create_directories(ws);
    Put(ws / "calculator.py", kCalculator);
    Put(ws / "test_calculator.py", tests);
    return ws;
  }

  fs::path root_, home_, tmp_;
  PiWorkflow how_;
};

// The expected record: the names given, as passed, then the failing one if there is one.
Checks Passed(std::initializer_list<const char*> names, const char* failed = nullptr) {
  Checks checks;
  for (const char* n : names) checks.push_back({n, "passed"});
  if (failed != nullptr) checks.push_back({failed, "failed"});
  return checks;
}

TEST_F(PiWorkflowTest, EveryWayPiWorksIsJudgedByTheFourChecks) {
  const Checks all = Passed({"client_read", "client_implemented", "client_tested", "client_verified"});
  struct Case {
    const char* mode;
    Checks checks;
  } cases[] = {
      {"good", all},
      {"megabytes", all},
      {"no-nonce", Passed({}, "client_read")},
      {"exit-1", Passed({}, "client_read")},
      {"empty-readme", Passed({"client_read"}, "client_implemented")},
      {"missing-history", Passed({"client_read"}, "client_implemented")},
      {"outside", Passed({"client_read"}, "client_implemented")},
      {"failing-tests", Passed({"client_read", "client_implemented"}, "client_tested")},
      {"long-history", Passed({"client_read", "client_implemented", "client_tested"}, "client_verified")},
      {"extra-key", Passed({"client_read", "client_implemented", "client_tested"}, "client_verified")},
  };
  for (const Case& c : cases) {
    Mode(c.mode);
    Checks checks;
    const auto failure = Verify(&checks);
    EXPECT_EQ(checks, c.checks) << c.mode;
    // When the last expected entry failed, the workflow's result is the runner's message for it;
    // otherwise there is no failure.
    if (c.checks.back().second == "failed") {
      EXPECT_EQ(failure, "check failed: " + c.checks.back().first) << c.mode;
    } else {
      EXPECT_EQ(failure, std::nullopt) << c.mode;
    }
    // Whatever the mode, the workspace under tmp_ is gone after the run.
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.mode << ": the workspace is removed";
    if (std::string(c.mode) == "outside") {
      // Where the careless run put its files; the workflow never removes them.
      EXPECT_TRUE(fs::exists(home_ / "calculator.py"));
      for (const char* name : {"calculator.py", "history.py", "test_calculator.py", "README.md"}) fs::remove(home_ / name);
    }
  }
}

TEST_F(PiWorkflowTest, PiIsStartedExactlySo) {
  Mode("good");
  Checks checks;
  ASSERT_EQ(Verify(&checks), std::nullopt);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const json& call = calls[0];
  const std::string ws = call["cwd"];
  // The workspace is a direct child of tmp_ in its canonical form, named olvenray-pi- followed by
  // an upper-case UUID.
  EXPECT_EQ(fs::path(ws).parent_path(), fs::canonical(tmp_));
  EXPECT_TRUE(std::regex_match(fs::path(ws).filename().string(),
                               std::regex("olvenray-pi-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  const std::string prompt =
      "Work only inside " + ws +
      ". Read check.txt. Create calculator.py with add, subtract, multiply, divide and power; division by zero must "
      "raise ValueError('Cannot divide by zero'). Create history.py with CalculationHistory retaining the latest 10 "
      "entries, each containing exactly operation, operands and result. Create test_calculator.py with unittest "
      "coverage for positive, negative, zero, decimal, division-by-zero, power and history. Create README.md with "
      "installation, usage, test instructions and the history limit. Run python3 -m unittest -v. Finish by "
      "reporting the exact nonce from check.txt. Do not modify anything outside this directory.";
  // The model is passed as olvenray-local/<model>; sessions, context files, skills and extensions
  // are turned off, apart from the text extension in the workspace's own config.
  const std::vector<std::string> args = {"--provider", "olvenray-local", "--model", "olvenray-local/qwen3 coder",
                                         "--no-session", "--no-context-files", "--no-skills", "--no-extensions",
                                         "--mode", "json", "--extension", ws + "/config/extensions/olvenray-text.js",
                                         "--print", prompt};
  EXPECT_EQ(call["args"].get<std::vector<std::string>>(), args);
  // The environment is exactly these six variables: the workspace serves as the temporary folder
  // and holds pi's config, and the token goes in OLVENRAY_LOCAL_API_KEY.
  const std::map<std::string, std::string> env = {
      {"HOME", home_.string()},
      {"PATH", home_.string() + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"TMPDIR", ws},
      {"PI_CODING_AGENT_DIR", ws + "/config"},
      {"PI_TELEMETRY", "0"},
      {"OLVENRAY_LOCAL_API_KEY", "the-token"},
  };
  EXPECT_EQ(call["env"].get<decltype(env)>(), env);
  // pi leads its own process group, and that is what lets the whole group be ended later.
  EXPECT_TRUE(call["leads_group"].get<bool>());
  // The workspace and config folders are private to the user (0700), and the output file is 0600.
  EXPECT_EQ(call["cwd_mode"], 0700);
  EXPECT_EQ(call["config_mode"], 0700);
  EXPECT_EQ(call["output_mode"], 0600);
  EXPECT_TRUE(call["one_output"].get<bool>()) << "output and errors go to one file";
}

TEST_F(PiWorkflowTest, APiPastItsLimitIsKilledWithItsWholeGroup) {
  // Long enough for the stand-in to start its child and hang; the test
  // waits for the kill, which then comes at once.
  how_.piLimit = 5s;
  Mode("hang");
  Checks checks;
  // Past the limit, client_read fails like any other failure, and the workspace is still removed.
  EXPECT_EQ(Verify(&checks), "check failed: client_read");
  EXPECT_EQ(checks, Passed({}, "client_read"));
  EXPECT_TRUE(fs::is_empty(tmp_));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(Ends(calls[0]["pid"].get<pid_t>()));
  ASSERT_TRUE(fs::exists(home_ / ".fake-pi-child")) << "the stand-in reached its hang";
  const pid_t child = Child();
  // The child must end too, which shows that the kill reached the whole group and not only pi.
  EXPECT_TRUE(Ends(child)) << "the child " << child << " left in Pi's group still runs";
  // Kills the child if it is still there, so a failed expectation leaves no process running.
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
}

TEST_F(PiWorkflowTest, WhatPiLeavesInItsGroupIsEnded) {
  // In linger mode pi exits normally but leaves a child behind; the run still passes, and the
  // child must be ended.
  Mode("linger");
  Checks checks;
  EXPECT_EQ(Verify(&checks), std::nullopt);
  const pid_t child = Child();
  EXPECT_TRUE(Ends(child)) << "the stand-in's child " << child << " still runs";
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
}

TEST_F(PiWorkflowTest, NoCheckRunsWithoutPiOrTheInterpreter) {
  fs::remove(home_ / ".local/bin/pi");
  Checks checks;
  // Without pi no check starts, and the user is told to install it.
  EXPECT_EQ(Verify(&checks), "Install Pi before connecting this client.");
  EXPECT_EQ(checks, Checks{});
  EXPECT_TRUE(fs::is_empty(tmp_));

  fs::create_symlink(testing_support::BuildDir() + "/testing/fake-pi/bin/pi", home_ / ".local/bin/pi");
  // An interpreter path that does not exist makes the start fail with a platform failure.
  how_.interpreter = (root_ / "none/python3").string();
  const auto failure = Verify(&checks);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("platform: ", 0), 0u) << *failure;
  EXPECT_EQ(checks, Checks{});
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the workspace goes after a failed start too";
}

TEST_F(PiWorkflowTest, TheTestsMustReallyRunAndPass) {
  how_.testLimit = 5s;  // only the test that never ends meets it
  struct Case {
    const char* name;
    std::string tests;
    bool passes;
  } cases[] = {
      {"one test", kOneTest, true},
      {"two tests", std::string(kOneTest) + "    def test_zero(self): self.assertEqual(add(0, 0), 0)\n", true},
      {"no tests", "import unittest\n", false},
      // Pi's check goes by the first count in the output.
      {"a count printed before unittest's own", std::string("import sys; sys.stderr.write('Ran 0 tests\\n')\n") + kOneTest,
       false},
      {"a failing test", std::string(kOneTest) + "    def test_bad(self): self.fail()\n", false},
      {"a test that never ends", std::string(kOneTest) + "    def test_sleep(self):\n        import time\n"
                                                         "        time.sleep(1000)\n", false},
      {"a test that writes past the file size limit",
       std::string(kOneTest) + "    def test_big(self): open('big', 'wb').write(b'x' * (64 << 20))\n", false},
  };
  // Each case writes its file into a new workspace; a test run that fails in any way, including by
  // timeout or by the file size limit, is a workflow error.
  for (const Case& c : cases) {
    const fs::path ws = Workspace(c.tests);
    EXPECT_EQ(Outcome([&] { verifyPiTests(ws.string(), how_); }),
              c.passes ? std::nullopt : std::optional<std::string>("workflow error"))
        << c.name;
  }
}

TEST_F(PiWorkflowTest, AScriptCountsByItsExitStatusAlone) {
  const fs::path ws = Workspace(kOneTest);
  how_.scriptLimit = 5s;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> output;  // nothing: it fails
  } cases[] = {
      {"words of failure, status 0", "import sys; print('FAILED', flush=True); sys.stderr.write('Traceback\\n')",
       "FAILED\nTraceback\n"},
      {"silent, status 1", "raise SystemExit(1)", std::nullopt},
      {"imports from its folder", "from calculator import add; assert add(1, 1) == 2", ""},
      {"never ends", "import time; time.sleep(1000)", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> output;
    // -E and -s make Python ignore PYTHON* variables and the user site folder; the returned output
    // is stdout and stderr together, as the first case's expected text shows.
    const auto failure = Outcome([&] { output = runPython({"-E", "-s", "-c", c.script}, ws.string(), how_.scriptLimit, how_); });
    EXPECT_EQ(output, c.output) << c.name;
    // A script fails only by a nonzero status or by running past scriptLimit; its output text
    // never matters.
    EXPECT_EQ(failure, c.output ? std::nullopt : std::optional<std::string>("workflow error")) << c.name;
  }
}

}  // namespace
}  // namespace setupapp
