// The one runner of the app's children: bounded output, input, the limit
// that takes the child's whole group, descendants that keep the output open,
// and the run loop that keeps turning meanwhile.
#include "setup-app/core/child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "platform/window/scripted_backend.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<window::ScriptedBackend>(std::vector<nlohmann::json>{}, "");
    window::Install(backend_);
    dir_ = fs::path(testing::TempDir()) / ("child-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    window::Install(nullptr);
    fs::remove_all(dir_);
  }

  static ChildRun Shell(const std::string& script) {
    ChildRun run;
    run.program.path = "/bin/sh";
    run.program.args = {"-c", script};
    return run;
  }
  // The pid a script wrote into a file, once it is there.
  pid_t PidIn(const std::string& name) {
    for (int i = 0; i < 6000; ++i) {
      auto text = base::ReadFile((dir_ / name).string());
      if (text.ok() && !text->empty() && text->back() == '\n') return std::stoi(*text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Running: a zombie waiting for whoever reaps orphans here counts as gone.
  static bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat.ok()) return false;
    const size_t close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
  }

  std::shared_ptr<window::ScriptedBackend> backend_;
  fs::path dir_;
};

TEST_F(ChildProcessTest, OutcomesOfOrdinaryChildren) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    size_t outLimit, errLimit;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"both streams kept", "echo out; echo err >&2; exit 3", "", 100, 100, 3, "out\n", "err\n"},
      {"only what is asked for", "echo 0123456789; echo abcdef >&2", "", 4, 0, 0, "0123", ""},
      // Far more than a pipe holds, drained while it runs.
      {"a flood is drained", "head -c 20000000 /dev/zero; echo done >&2", "", 8, 100, 0, std::string(8, '\0'),
       "done\n"},
      {"input delivered and closed", "cat; echo end", "line one\nline two\n", 100, 0, 0,
       "line one\nline two\nend\n", ""},
      // A child that never reads its input is not waited on for it.
      {"input never read", "exit 0", std::string(1 << 20, 'x'), 0, 0, 0, "", ""},
      {"killed by a signal", "kill -9 $$", "", 0, 0, -1, "", ""},
  };
  for (const Case& c : cases) {
    ChildRun run = Shell(c.script);
    run.input = c.input;
    run.outputLimit = c.outLimit;
    run.errorLimit = c.errLimit;
    auto got = runChild(run);
    ASSERT_TRUE(got.ok()) << c.name << ": " << base::Text(got.error());
    EXPECT_FALSE(got->killed) << c.name;
    EXPECT_EQ(got->exitCode, c.exitCode) << c.name;
    EXPECT_EQ(got->out, c.out) << c.name;
    EXPECT_EQ(got->err, c.err) << c.name;
  }
}

TEST_F(ChildProcessTest, TheEnvironmentIsExactlyTheOneGiven) {
  setenv("OLV_CHILD_TEST_LEAK", "inherited", 1);
  ChildRun run = Shell("env | sort");
  run.program.env = std::vector<std::string>{"HOME=/nowhere", "PATH=/usr/bin:/bin"};
  run.outputLimit = 4096;
  auto got = runChild(run);
  unsetenv("OLV_CHILD_TEST_LEAK");
  ASSERT_TRUE(got.ok());
  // The shell adds its own PWD, SHLVL and "_"; nothing of ours gets through.
  EXPECT_EQ(got->out.find("OLV_CHILD_TEST_LEAK"), std::string::npos) << got->out;
  EXPECT_NE(got->out.find("HOME=/nowhere\n"), std::string::npos) << got->out;
}

TEST_F(ChildProcessTest, AtTheLimitTheWholeGroupIsKilled) {
  // The child and a descendant of its group both outlive the limit.
  ChildRun run = Shell("sleep 60 & echo $! > '" + (dir_ / "grandchild").string() + "'; sleep 60");
  // Long enough for the shell to start its descendant on a busy machine.
  run.limit = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto got = runChild(run);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->killed);
  EXPECT_EQ(got->exitCode, -1);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
  const pid_t grandchild = PidIn("grandchild");
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 6000 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST_F(ChildProcessTest, ADescendantHoldingTheOutputOpenDoesNotKeepTheCaller) {
  // The child answers and exits; what it left behind keeps the pipes open.
  ChildRun run = Shell("echo 2.1.300; (setsid sleep 30 &) ; exit 0");
  run.outputLimit = 128;
  run.limit = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto got = runChild(run);
  ASSERT_TRUE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // neither the limit nor the sleep
  EXPECT_FALSE(got->killed);
  EXPECT_EQ(got->exitCode, 0);
  EXPECT_EQ(got->out, "2.1.300\n");
}

TEST_F(ChildProcessTest, AProgramThatCannotStartIsThePlatformsError) {
  ChildRun run;
  run.program.path = (dir_ / "missing").string();
  auto got = runChild(run);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(base::Text(got.error()).find("missing"), std::string::npos);
}

TEST_F(ChildProcessTest, TheRunLoopTurnsWhileTheChildRuns) {
  std::atomic<int> turns{0};
  std::atomic<bool> stop{false};
  // Work posted to the main loop runs only while the loop turns.
  std::thread poster([&] {
    while (!stop) {
      backend_->Post([&] { ++turns; });
      std::this_thread::sleep_for(10ms);
    }
  });
  auto got = runChild(Shell("sleep 0.5"));
  const int ran = turns.load();
  stop = true;
  poster.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->exitCode, 0);
  EXPECT_GT(ran, 5);
}

}  // namespace
}  // namespace setupapp
