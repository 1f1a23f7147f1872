// The launchctl stand-in run as the program the app runs: its statuses for
// each sub-command, and services really started, kept and stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/bundle/bundle.h"
#include "platform/launchctl/launchctl.h"
#include "platform/launchctl/standin/standin.h"
#include "testing/testing.h"

namespace platform::launchd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every plist and target in these tests uses this label, so TearDown's single bootout reaches
// whatever a test loaded.
const std::string kLabel = "com.olvenray.device-agent";

// A test program built alongside these tests; Journal reads the lines it appends under HOME.
std::string FakeService() {
  return testing_support::BuildDir() + "/testing/fake-device-service/bin/olvenray-device-agent";
}

struct Ran {
  int status = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

class StandInTest : public ::testing::Test {
 protected:
  // Each test gets its own HOME, named after the test and emptied first, so records left by an
  // earlier run cannot make a service look loaded.
  void SetUp() override {
    home_ = fs::path(testing::TempDir()) / ("launchctl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    domain_ = "gui/" + std::to_string(::getuid());
    target_ = domain_ + "/" + kLabel;
  }
  void TearDown() override {
    Run({"bootout", target_});  // never leave a service behind
    // Files are removed only after the bootout, which needs the records under home_.
    fs::remove_all(home_);
  }

  // Runs the built launchctl program itself rather than calling StandIn::Run, with HOME pointing
  // at the test's folder; the 60 s context bounds a command that hangs.
  Ran Run(const std::vector<std::string>& args) {
    base::ProcessSpec cmd;
    cmd.path = LaunchctlPath();
    cmd.args = args;
    // HOME is removed before being added, so the environment holds exactly one.
    cmd.env = base::EnvironWithout({"HOME"});
    cmd.env->push_back("HOME=" + home_.string());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto start = std::chrono::steady_clock::now();
    auto r = base::RunProcess(ctx, cmd);
    cancel();
    Ran ran;
    ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(r.ok()) << base::Text(r.error());
    if (r.ok()) {
      ran.status = r->exit_code;
      ran.out = r->out;
      ran.err = r->err;
    }
    return ran;
  }

  std::string WritePlist(const std::vector<std::string>& program, long long exit_timeout = 30,
                         const std::string& name = "agent.plist") {
    bundle::InfoPlist p;
    p.SetString("Label", kLabel);
    p.SetStringArray("ProgramArguments", program);
    p.SetBool("RunAtLoad", true);
    p.SetBool("KeepAlive", false);
    p.SetInteger("ExitTimeOut", exit_timeout);
    std::string path = (home_ / name).string();
    EXPECT_EQ(base::WriteFileAtomic(path, p.ToXml(), 0600), nullptr);
    return path;
  }

  // The fake service's journal lines.
  std::vector<base::json::Value> Journal() {
    std::vector<base::json::Value> lines;
    std::ifstream in(home_ / "fake-device-service.jsonl");
    // Every line must be exact JSON; a missing journal file gives an empty list.
    for (std::string line; std::getline(in, line);) lines.push_back(*base::json::ParseExact(line));
    return lines;
  }
  // Waits (up to 60 s) for the journal to hold n lines.
  std::vector<base::json::Value> JournalOf(size_t n) {
    // 6000 tries of 10 ms make the 60 s. On timeout the short list is returned, and the callers'
    // ASSERTs catch it.
    for (int i = 0; i < 6000 && Journal().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return Journal();
  }

  fs::path home_;
  std::string domain_, target_;
};

bool Alive(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST_F(StandInTest, StatusesWithNothingLoadedAndForBadInput) {
  const std::string not_plist = (home_ / "not.plist").string();
  ASSERT_EQ(base::WriteFileAtomic(not_plist, "this is not a property list", 0600), nullptr);
  const std::string fifo = (home_ / "fifo.plist").string();
  // A FIFO passes stat but is not a regular file; bootstrap must answer 5 rather than block on a
  // read with no writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string no_program = (home_ / "noprog.plist").string();
  {
    bundle::InfoPlist p;
    p.SetString("Label", kLabel);
    ASSERT_EQ(base::WriteFileAtomic(no_program, p.ToXml(), 0600), nullptr);
  }
  // uid + 1 names a domain that is never the caller's.
  const std::string other_domain = "gui/" + std::to_string(::getuid() + 1);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"print", target_}, kStatusNoSuchService},
      {{"kickstart", target_}, kStatusNoSuchService},
      {{"kickstart", "-k", target_}, kStatusNoSuchService},
      {{"bootout", target_}, kStatusNoSuchProcess},
      {{"bootstrap", domain_, (home_ / "missing.plist").string()}, 2},
      {{"bootstrap", domain_, not_plist}, kStatusIOError},
      {{"bootstrap", domain_, fifo}, kStatusIOError},
      {{"bootstrap", domain_, no_program}, kStatusIOError},
      {{"bootstrap", other_domain, no_program}, 112},
      {{"print", other_domain + "/" + kLabel}, 112},
      {{"print", "nonsense"}, 64},
      {{}, 64},
      {{"kickstart", "-x", target_}, 64},
      {{"bootstrap", domain_}, 64},
      {{"load", not_plist}, 64},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    // Every failure must also say why on standard error.
    EXPECT_FALSE(r.err.empty()) << shown;
  }
  // None of the bad command lines may have started the service.
  EXPECT_TRUE(Journal().empty());
}

TEST_F(StandInTest, BootstrapStartsKickstartKeepsOrReplacesBootoutStops) {
  const std::string plist = WritePlist({FakeService(), "--device-service"});
  Ran boot = Run({"bootstrap", domain_, plist});
  ASSERT_EQ(boot.status, 0) << boot.err;
  auto journal = JournalOf(1);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["args"], base::json::Value::array({"--device-service"}));
  const int first = journal[0]["pid"];
  EXPECT_TRUE(Alive(first));

  Ran print = Run({"print", target_});
  EXPECT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("pid = " + std::to_string(first)), std::string::npos) << print.out;
  EXPECT_EQ(Run({"bootstrap", domain_, plist}).status, kStatusIOError);  // already loaded

  EXPECT_EQ(Run({"kickstart", target_}).status, 0);
  // Gives a wrongly started second copy time to write its journal line before the count is
  // checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Journal().size(), 1u);  // left running as it was
  EXPECT_TRUE(Alive(first));

  EXPECT_EQ(Run({"kickstart", "-k", target_}).status, 0);
  // kickstart -k must leave a stopped line from the old process and then a started line from the
  // new one.
  journal = JournalOf(3);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1]["event"], "stopped");
  EXPECT_EQ(journal[1]["pid"], first);
  EXPECT_EQ(journal[2]["event"], "started");
  const int second = journal[2]["pid"];
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first));

  Ran out = Run({"bootout", target_});
  EXPECT_EQ(out.status, 0) << out.err;
  // Read without waiting, because bootout returns only after Stop has seen the process end.
  journal = Journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[3]["event"], "stopped");
  EXPECT_FALSE(Alive(second));
  EXPECT_EQ(Run({"print", target_}).status, kStatusNoSuchService);
  EXPECT_EQ(Run({"bootout", target_}).status, kStatusNoSuchProcess);
  // The status file is the service's own: it said why it ended.
  auto status = base::ReadFile((home_ / "Library/Application Support/olvenray-device-agent/state.json.status").string());
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("\"stopped\""), std::string::npos);
}

TEST_F(StandInTest, AServiceThatIgnoresSigtermIsKilledAfterExitTimeOut) {
  // ExitTimeOut 1: the service ignores SIGTERM, so bootout must wait that one second and then kill
  // it.
  const std::string plist = WritePlist({FakeService(), "--device-service", "--ignore-term"}, 1);
  ASSERT_EQ(Run({"bootstrap", domain_, plist}).status, 0);
  auto journal = JournalOf(1);
  ASSERT_EQ(journal.size(), 1u);
  const int pid = journal[0]["pid"];
  Ran out = Run({"bootout", target_});
  EXPECT_EQ(out.status, 0);
  // At least the full ExitTimeOut, and well under the 60 s run limit.
  EXPECT_GE(out.took, 1000ms);
  EXPECT_LT(out.took, 60000ms);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Journal().size(), 1u);  // never saw a SIGTERM it acted on
}

TEST_F(StandInTest, AServiceWhoseProgramCannotRunStaysLoadedUntilBootout) {
  // An absolute path that does not exist: the spawn fails, yet bootstrap still answers 0 and keeps
  // the service loaded.
  const std::string plist = WritePlist({(home_ / "no-such-program").string(), "--device-service"});
  Ran boot = Run({"bootstrap", domain_, plist});
  EXPECT_EQ(boot.status, 0);
  EXPECT_NE(boot.err.find("could not be spawned"), std::string::npos) << boot.err;
  Ran print = Run({"print", target_});
  EXPECT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("not running"), std::string::npos);
  // kickstart tries again, fails the same way and still answers 0.
  EXPECT_EQ(Run({"kickstart", target_}).status, 0);
  EXPECT_EQ(Run({"bootout", target_}).status, 0);
  EXPECT_EQ(Run({"print", target_}).status, kStatusNoSuchService);
}

TEST_F(StandInTest, AServiceThatEndedOnItsOwnIsStartedAgainByKickstart) {
  // --lifetime-ms 100 makes the service end by itself soon after it starts.
  const std::string plist = WritePlist({FakeService(), "--device-service", "--lifetime-ms", "100"});
  ASSERT_EQ(Run({"bootstrap", domain_, plist}).status, 0);
  auto journal = JournalOf(1);
  ASSERT_EQ(journal.size(), 1u);
  const int first = journal[0]["pid"];
  // Allows up to 60 s for the process to be gone before kickstart is tried.
  for (int i = 0; i < 6000 && Alive(first); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Alive(first));
  EXPECT_EQ(Run({"print", target_}).status, 0);  // still loaded
  EXPECT_EQ(Run({"kickstart", target_}).status, 0);
  journal = JournalOf(2);
  ASSERT_EQ(journal.size(), 2u);
  // A new process, not the one that ended.
  EXPECT_NE(journal[1]["pid"], first);
}

}  // namespace
}  // namespace platform::launchd
