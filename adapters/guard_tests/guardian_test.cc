#include "adapters/guardian.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "adapters/guard_tests/guard_test_util.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/system/process.h"

namespace {

using namespace std::chrono_literals;
using namespace guard_test;
using adapters::GuardedStart;
using adapters::StartGuardedRuntime;

std::string Running(pid_t pid, char instance = 'b') {
  auto r = Owner(instance);
  r.State = "running";
  r.PID = pid;
  return base::json::Write(adapters::encodeRuntimeOwnership(r)).value();
}
std::string Stopped(pid_t pid) {
  auto r = Owner();
  r.State = "stopped";
  r.PID = pid;
  return base::json::Write(adapters::encodeRuntimeOwnership(r)).value();
}

// Tears down whatever a failing test left running.
struct GroupReaper {
  pid_t group = 0;
  ~GroupReaper() { KillGroup(group); }
};

TEST(GuardianEntry, OnlyTheSoleArgumentSelectsTheGuardian) {
  const char* guardian[] = {"agent", "--olvenray-owned-runtime", nullptr};
  const char* with_more[] = {"agent", "--olvenray-owned-runtime", "-h", nullptr};
  const char* after_other[] = {"agent", "-h", "--olvenray-owned-runtime", nullptr};
  const char* single_dash[] = {"agent", "-olvenray-owned-runtime", nullptr};
  const char* alone[] = {"agent", nullptr};
  EXPECT_TRUE(adapters::isGuardianInvocation(2, guardian));
  EXPECT_FALSE(adapters::isGuardianInvocation(3, with_more));
  EXPECT_FALSE(adapters::isGuardianInvocation(3, after_other));
  EXPECT_FALSE(adapters::isGuardianInvocation(2, single_dash));
  EXPECT_FALSE(adapters::isGuardianInvocation(1, alone));
}

// The runtime gets exactly the argument vector and environment sent, its own
// process group, the null device on its three streams and nothing else of
// ours, and every signal at its default although the guardian ignores
// SIGPIPE. Closing the lifetime pipe then ends it with proof.
TEST(Guardian, StartsTheRuntimeAsDescribedAndStopsItWhenTheAgentLetsGo) {
  TempDir dir;
  const std::string record = dir / "owner.json";
  base::ProcessSpec runtime{.path = "/bin/sleep", .args = {"1000"}, .env = std::vector<std::string>{"A=1", "B=two"}};
  runtime.dir = "/";                 // not passed on
  runtime.new_process_group = false; // the guardian decides that
  GuardedStart s = StartGuardedRuntime(runtime, record, Owner());
  ASSERT_EQ(s.err, nullptr) << base::Text(s.err);
  GroupReaper reaper{static_cast<pid_t>(s.runtime_pid)};
  ASSERT_TRUE(s.guardian);
  ASSERT_TRUE(s.life.valid());
  const pid_t pid = static_cast<pid_t>(s.runtime_pid);
  EXPECT_EQ(RecordText(record), Running(pid));

  const std::string proc = "/proc/" + std::to_string(pid);
  std::string cmdline = ReadText(proc + "/cmdline");
  EXPECT_EQ(cmdline, std::string("/bin/sleep\0" "1000\0", 16));
  EXPECT_EQ(ReadText(proc + "/environ"), std::string("A=1\0B=two\0", 10));
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), std::filesystem::current_path());
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.push_back(e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
  std::string status = ReadText(proc + "/status");
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;

  // The guardian leads a process group of its own, so a signal to ours
  // leaves it to tear the runtime down.
  const pid_t guardian = s.guardian->pid();
  EXPECT_EQ(::getpgid(guardian), guardian);

  s.life.reset();
  EXPECT_EQ(WaitExit(*s.guardian), 0);
  EXPECT_TRUE(GroupGone(pid));
  EXPECT_EQ(RecordText(record), Stopped(pid));
}

// The agent is killed outright while the runtime serves, alone or with its
// whole process group (as launchd ends what is left of a LaunchAgent): the
// guardian reads end of file, kills the group, proves it gone, records
// "stopped" and exits 0.
TEST(Guardian, AgentKilledWhileTheRuntimeServes) {
  // Orphaned by the agent's death, the guardian becomes our child, so its
  // exit status can be read here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  for (const bool whole_group : {false, true}) {
    SCOPED_TRACE(whole_group ? "the agent's whole group" : "the agent alone");
    TempDir dir;
    const std::string record = dir / "owner.json";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::ProcessSpec agent{.path = platform::SelfExecutable(),
                            .args = {kAgentMode, record, "/bin/sh", "-c", "sleep 1000 & sleep 1000"}};
    agent.extra_fds[1] = out[1];
    agent.new_process_group = true;
    auto started = base::Process::Start(agent);
    ::close(out[1]);
    ASSERT_TRUE(started.ok()) << base::Text(started.error());
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    long long runtime_pid = 0;
    int guardian_pid = 0;
    std::istringstream(line) >> runtime_pid >> guardian_pid;
    ASSERT_GT(runtime_pid, 0) << line;
    GroupReaper reaper{static_cast<pid_t>(runtime_pid)};
    EXPECT_EQ(RecordText(record), Running(static_cast<pid_t>(runtime_pid)));
    EXPECT_FALSE(GroupGone(static_cast<pid_t>(runtime_pid)));

    const pid_t agent_pid = (*started)->pid();
    ASSERT_EQ(::kill(whole_group ? -agent_pid : agent_pid, SIGKILL), 0);
    EXPECT_EQ(WaitExit(**started), -1);
    int status = 0;
    ASSERT_EQ(::waitpid(guardian_pid, &status, 0), guardian_pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the guardian was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(GroupGone(static_cast<pid_t>(runtime_pid)));
    EXPECT_EQ(RecordText(record), Stopped(static_cast<pid_t>(runtime_pid)));
  }
}

// However the runtime ends, the guardian tears its group down and exits 0:
// also when a child of the runtime stays in the group, and when that child
// ignores SIGTERM and its parent has gone, so only we can reap it.
TEST(Guardian, RuntimeEndingOnItsOwn) {
  struct Case {
    std::string name, script;
  } cases[] = {
      {"exit status", "exit 3"},
      {"killed by a signal", "kill -SEGV $$"},
      {"child keeps the group", "(trap '' TERM HUP; exec sleep 1000) & echo $! > child; exit 0"},
      {"grandchild keeps the group", "sh -c '(trap \"\" TERM; exec sleep 1000) & echo $! > child' ; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::ProcessSpec runtime = Sh("cd " + dir.path() + " && { " + c.script + "; }");
    GuardedStart s = StartGuardedRuntime(runtime, dir / "owner.json", Owner());
    ASSERT_EQ(s.err, nullptr) << base::Text(s.err);
    GroupReaper reaper{static_cast<pid_t>(s.runtime_pid)};
    EXPECT_EQ(WaitExit(*s.guardian), 0);
    EXPECT_TRUE(GroupGone(static_cast<pid_t>(s.runtime_pid)));
    EXPECT_EQ(RecordText(dir / "owner.json"), Stopped(static_cast<pid_t>(s.runtime_pid)));
    const bool leaves_child = c.script.find("> child") != std::string::npos;
    EXPECT_EQ(std::filesystem::exists(dir / "child"), leaves_child);
    if (leaves_child && std::filesystem::exists(dir / "child")) {
      pid_t child = std::stoi(ReadText(dir / "child"));
      EXPECT_TRUE(ProcessGone(child)) << "the runtime's child outlived the guardian";
    }
  }
}

// A program that cannot be started: "stopped" with PID 0, exit 1, and the
// agent learns it as soon as the guardian's output closes.
TEST(Guardian, MissingProgramFailsAtOnce) {
  TempDir dir;
  base::ProcessSpec runtime{.path = dir / "no-such-llama-server"};
  // A confirmation wait far beyond a guardian's start on a busy machine.
  adapters::GuardianLaunch launch;
  launch.confirm_wait = 120s;
  auto began = std::chrono::steady_clock::now();
  GuardedStart s = StartGuardedRuntime(runtime, dir / "owner.json", Owner(), launch);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(base::Text(s.err), "owned runtime startup unconfirmed");
  // Not the confirmation wait: the closed output ends it.
  EXPECT_LT(took, 60s);
  ASSERT_TRUE(s.guardian);
  EXPECT_FALSE(s.life.valid());
  EXPECT_EQ(WaitExit(*s.guardian), 1);
  EXPECT_EQ(RecordText(dir / "owner.json"), Stopped(0));
}

// Any record at the path, whatever its state or form, blocks the start:
// no guardian, no runtime, the record untouched.
TEST(Guardian, PriorRecordBlocksEveryStart) {
  TempDir dir;
  const std::string marker = dir / "ran";
  base::ProcessSpec runtime = Sh("touch " + marker);
  auto stopped = Owner();
  stopped.State = "stopped";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"stopped record", [&](const std::string& p) { ASSERT_EQ(adapters::writeRuntimeOwnership(p, true, stopped), nullptr); }},
      {"unreadable junk", [](const std::string& p) { WriteText(p, "junk", 0000); }},
      {"dangling link", [&](const std::string& p) { std::filesystem::create_symlink(dir / "nowhere", p); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir / ("owner-" + std::to_string(n++));
    c.make(record);
    struct stat before;
    ASSERT_EQ(::lstat(record.c_str(), &before), 0);
    GuardedStart s = StartGuardedRuntime(runtime, record, Owner());
    EXPECT_EQ(base::Text(s.err), "prior runtime ownership is unresolved");
    EXPECT_FALSE(s.guardian);
    struct stat after;
    ASSERT_EQ(::lstat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  // A path that cannot be examined at all blocks it too.
  ::chmod(dir.path().c_str(), 0);
  if (::access((dir / "x").c_str(), F_OK) != 0 && errno == EACCES) {
    GuardedStart s = StartGuardedRuntime(runtime, dir / "sub/owner.json", Owner());
    EXPECT_EQ(base::Text(s.err), "prior runtime ownership is unresolved");
  }
  ::chmod(dir.path().c_str(), 0700);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A contract over 1 MiB is cut there and cannot be decoded: the guardian
// exits 1 without a record and the start is refused.
TEST(Guardian, ContractOverOneMebibyte) {
  TempDir dir;
  base::ProcessSpec runtime = Sh("touch " + (dir / "ran"));
  runtime.env = std::vector<std::string>{"BIG=" + std::string(1 << 20, 'x')};
  GuardedStart s = StartGuardedRuntime(runtime, dir / "owner.json", Owner());
  EXPECT_EQ(base::Text(s.err), "owned runtime startup unconfirmed");
  ASSERT_TRUE(s.guardian);
  EXPECT_EQ(WaitExit(*s.guardian), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "owner.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// The guardian run by hand with contracts it must refuse: exit 1, nothing
// written, nothing started; an existing record is left as it is.
TEST(Guardian, RefusedContracts) {
  TempDir dir;
  const std::string record = dir / "owner.json";
  const std::string marker = dir / "ran";
  auto contract = [&](const std::string& args_json) {
    return R"({"Args":)" + args_json + R"(,"Env":[],"Path":")" + record + R"(","Record":{"Device":"d","Plan":")" +
           Hex64('a') + R"(","Instance":")" + Hex64('b') + R"("}})" "\n";
  };
  const std::string touch = R"(["/bin/sh","-c","touch )" + marker + R"("])";
  struct Case {
    std::string name, contract;
    bool record_exists = false;
    bool with_lifetime = true;
  } cases[] = {
      {"not JSON", "Args please\n"},
      {"empty", ""},
      {"no Args", contract("[]")},
      {"Args not strings", contract(R"(["/bin/sh",1])")},
      {"Env not a list", R"({"Args":["/bin/true"],"Env":"A=1","Path":")" + record + "\"}\n"},
      {"Record of the wrong type", R"({"Args":["/bin/true"],"Path":")" + record + R"(","Record":[]})" "\n"},
      {"record exists", contract(touch), true},
      {"no lifetime descriptor", contract(touch), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    if (c.record_exists) WriteText(record, "earlier");
    int in[2], life[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(life, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::ProcessSpec g{.path = platform::SelfExecutable(), .args = {adapters::kGuardianArgument}};
    g.extra_fds = {{1, out[1]}, {3, in[0]}};
    if (c.with_lifetime) g.extra_fds[4] = life[0];
    auto p = base::Process::Start(g);
    ::close(in[0]);
    ::close(life[0]);
    ::close(out[1]);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(base::WriteToPipe(base::Context::Background(), in[1], c.contract) == nullptr ||
                  !c.with_lifetime,
              true);
    ::close(in[1]);
    EXPECT_EQ(WaitExit(**p), 1);
    char buf[64];
    EXPECT_EQ(::read(out[0], buf, sizeof buf), 0) << "the guardian printed something";
    ::close(out[0]);
    ::close(life[1]);
    if (c.record_exists) {
      EXPECT_EQ(ReadText(record), "earlier");
    } else {
      EXPECT_FALSE(std::filesystem::exists(record));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A stand-in guardian that answers what a test wants; each refusal closes
// the lifetime pipe, which the stand-in sees as end of file.
TEST(Guardian, AgentRefusesUnconfirmedStarts) {
  TempDir dir;
  auto fake = [&](const std::string& name, const std::string& answer) {
    std::string path = dir / name;
    WriteText(path,
              "#!/bin/sh\ntrap '' PIPE\n"
              "cat <&3 > " + dir.path() + "/" + name + ".contract\n" +
                  answer +
                  "\ncat <&4 >/dev/null; echo eof > " + dir.path() + "/" + name + ".eof\n",
              0700);
    return path;
  };
  struct Case {
    std::string name, answer;
    std::chrono::milliseconds wait{5000};
  } cases[] = {
      {"other-instance", "echo '" + Running(4242, 'c') + "'"},
      {"pid-zero", "echo '" + Running(0) + "'"},
      {"negative-pid", "echo '" + Running(-5) + "'"},
      {"starting", std::string("echo '") + R"({"Device":"device-1","Plan":")" + Hex64('a') + R"(","Instance":")" + Hex64('b') +
                       R"(","State":"starting","PID":4242})" + "'"},
      {"garbage", "echo 'ready'"},
      {"silent", "sleep 1", 500ms},
      // Answers only once the agent gave up and closed the lifetime pipe, so
      // an agent left waiting by a busy machine still never sees it in time.
      {"late", "cat <&4 >/dev/null; echo '" + Running(4242) + "'", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters::GuardianLaunch launch{fake(c.name, c.answer), c.wait};
    base::ProcessSpec runtime{.path = "/bin/llama", .args = {"-m", "x"}, .env = std::vector<std::string>{"K=V"}};
    GuardedStart s = StartGuardedRuntime(runtime, dir / "owner.json", Owner(), launch);
    EXPECT_EQ(base::Text(s.err), "owned runtime startup unconfirmed");
    ASSERT_TRUE(s.guardian);
    EXPECT_FALSE(s.life.valid());
    EXPECT_EQ(WaitExit(*s.guardian), 0);
    EXPECT_EQ(ReadText(dir / (c.name + ".eof")), "eof\n");
    auto sent = base::json::ParseExact(ReadText(dir / (c.name + ".contract")));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(base::json::Write(*sent).value(),
              R"({"Args":["/bin/llama","-m","x"],"Env":["K=V"],"Path":")" + (dir / "owner.json") +
                  R"(","Record":{"Device":"device-1","Plan":")" + Hex64('a') + R"(","Instance":")" + Hex64('b') +
                  R"(","State":"","PID":0}})");
  }
}

}  // namespace
