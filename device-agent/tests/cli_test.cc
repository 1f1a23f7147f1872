// The device agent run as a child process: mode choice, exit statuses, usage
// and the log file.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/guardian.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "product/product.h"
#include "testing/scratch.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A regex for the date and time that open every log record; once matched it is kStampLen bytes
// wide, which the rotation tests add into a record's length.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// The record of a run that picks no other mode and lacks the relay's arguments; its fixed length
// lets the rotation tests fill the log to an exact size.
const std::string kRelayRequired = "control-plane, runtime, model, and OLVENRAY_RELAY_TOKEN are required";
constexpr size_t kStampLen = 20;  // "2026/01/31 09:05:00 "
// One mebibyte, 1024 × 1024 bytes; the rotation tests show a log may reach exactly this size
// without being rotated.
constexpr int64_t kMiB = 1048576;

std::string AgentPath() { return testing_support::BuildDir() + "/device-agent/olvenray-device-agent"; }

// exit_code stays -1 when the child could not be run, so that run also fails its caller's
// exit-code check.
struct AgentRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs the agent in `dir` with HOME=<dir>/home unless env says otherwise
// (a value of nullopt removes the variable).
AgentRun RunAgent(const std::string& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
  // HOME points into the scratch folder, and the relay token and metadata URL are removed by
  // default, so values from the test's own environment cannot change which mode the agent picks.
  std::map<std::string, std::optional<std::string>> vars = {
      {"HOME", dir + "/home"}, {"OLVENRAY_RELAY_TOKEN", std::nullopt}, {"OLVENRAY_TEST_IMDS_URL", std::nullopt}};
  // The caller's entries override these defaults; a nullopt entry removes the variable.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> names;
  for (const auto& [k, v] : vars) names.push_back(k);
  // Every name in vars is dropped first, so each variable ends up either absent or set once to the
  // value pushed below.
  std::vector<std::string> environ = base::EnvironWithout(names);
  for (const auto& [k, v] : vars) {
    if (v) environ.push_back(k + "=" + *v);
  }
  base::ProcessSpec cmd;
  cmd.path = AgentPath();
  cmd.args = args;
  cmd.env = environ;
  cmd.dir = dir;
  // The 60-second timeout bounds a child that never exits; cancel runs as soon as RunProcess
  // returns.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto res = base::RunProcess(ctx, cmd);
  cancel();
  AgentRun run;
  // EXPECT rather than ASSERT, so the helper still returns a run whose default fields fail the
  // caller's own checks.
  EXPECT_TRUE(res.ok()) << base::Text(res.error());
  if (res.ok()) {
    run.exit_code = res->exit_code;
    run.out = res->out;
    run.err = res->err;
  }
  return run;
}

class AgentCli : public ::testing::Test {
 protected:
  // Runs that keep the default HOME get an existing, empty home folder; the guardian test checks
  // that it is still empty afterwards.
  void SetUp() override { fs::create_directories(dir_ + "/home"); }
  // Masking with 07777 keeps the permission bits, including setuid, setgid and sticky, and drops
  // the file type, so a log directory compares equal to 0750.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // dir_ is declared after scratch_, so the scratch folder exists before dir_ copies its path.
  testing_support::ScratchDir scratch_{"olv-cli"};
  std::string dir_ = scratch_.path();
};

// Each run ends in exactly one record on standard error.
void ExpectOneRecord(const AgentRun& r, int code, const std::string& message) {
  // MatchesRegex must match the whole string, so the trailing "\n" admits exactly one stamped
  // line; message is itself a regex, which is why some messages escape "$" or end in ".*".
  EXPECT_EQ(r.exit_code, code);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex(kStamp + message + "\n")) << r.err;
}

// What the registration modes say when run without their input.
const std::string kSetupInvalid = "invalid setup input";
const std::string kClaimRequired = "device-agent-url, device-name, agent-identity, and claim-code are required";
const std::string kProbeNoState = "could not load device agent state: .*";
// Test builds reach no instance metadata service unless told where one is.
const std::string kCloudNoMetadata = "cloud VM agent stopped: instance metadata service address is not set";
// The error deviceService returns when the state file cannot be loaded, so these cases show the
// service mode was chosen.
const std::string kServiceNoState = "device registration is unavailable";

// Every case exits 1 with one record, and the record shows which mode won: for example
// "-device-agent-url" ending in one slash still picks the cloud VM mode, while two slashes with no
// claim code fall back to the relay's message.
TEST_F(AgentCli, ModeSelection) {
  const std::string cloud = "https://h.example/cloud-vm-agent/v1";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"no arguments: relay without its arguments", {}, {}, kRelayRequired},
      {"profile switched off", {"-package-runtime-profile=false"}, {}, kRelayRequired},
      {"service", {"-device-service"}, {}, kServiceNoState},
      {"service wins over setup", {"--device-setup", "--device-service"}, {}, kServiceNoState},
      {"service with one qualification flag", {"-device-service", "-device-agent-url", "http://127.0.0.1:1/device-agent/v1"},
       {}, "service qualification requires loopback, temporary HOME/state and a pinned key"},
      {"service without HOME", {"-device-service"}, {{"HOME", std::nullopt}},
       "could not determine a local agent state directory: \\$HOME is not defined"},
      {"setup", {"-device-setup", "-device-agent-state", "rel/state.json"}, {}, kSetupInvalid},
      {"cloud VM", {"-device-agent-url", cloud}, {}, kCloudNoMetadata},
      {"cloud VM with one slash", {"-device-agent-url=" + cloud + "/"}, {}, kCloudNoMetadata},
      {"cloud VM wins over claim", {"-device-agent-url", cloud, "-claim-code", "C"}, {}, kCloudNoMetadata},
      {"two slashes with claim code", {"-device-agent-url", cloud + "//", "-claim-code", "C"}, {},
       kClaimRequired},
      {"two slashes alone", {"-device-agent-url", cloud + "//"}, {}, kRelayRequired},
      {"claim", {"-claim-code=ABC", "-device-agent-probe"}, {}, kClaimRequired},
      {"probe", {"-device-agent-probe", "-device-agent-url", "https://h/v1", "-device-agent-config-public-key", "k"},
       {}, kProbeNoState},
      {"foreground", {"-device-agent-url", "https://h/v1", "-device-agent-config-public-key", "k"}, {},
       kProbeNoState},
      {"URL without key", {"-device-agent-url", "https://h/v1"}, {}, kRelayRequired},
      {"key without URL", {"-device-agent-config-public-key", "k"}, {}, kRelayRequired},
      {"relay complete", {"-control-plane", "https://cp", "-runtime", "http://127.0.0.1:1", "-model", "m"},
       {{"OLVENRAY_RELAY_TOKEN", "t"}}, "private runtime registration failed: health check failed"},
      {"relay to a plain-text control plane", {"-control-plane", "http://cp", "-runtime", "http://127.0.0.1:1",
       "-model", "m"}, {{"OLVENRAY_RELAY_TOKEN", "t"}},
       "control-plane URL must use https unless its host is a loopback address"},
      {"relay without token", {"-control-plane", "https://cp", "-runtime", "http://127.0.0.1:1", "-model", "m"}, {},
       kRelayRequired},
      {"relay with empty token", {"-control-plane", "https://cp", "-runtime", "http://127.0.0.1:1", "-model", "m"},
       {{"OLVENRAY_RELAY_TOKEN", ""}}, kRelayRequired},
      {"relay without model", {"-control-plane", "https://cp", "-runtime", "http://127.0.0.1:1"},
       {{"OLVENRAY_RELAY_TOKEN", "t"}}, kRelayRequired},
      {"parsing stops at the first non-flag", {"-claim-code", "C", "extra", "-device-service"}, {},
       kClaimRequired},
      {"parsing stops at --", {"--", "-device-service"}, {}, kRelayRequired},
      {"last value wins", {"-device-agent-url", cloud, "-device-agent-url", "https://h/v1", "-claim-code", "C"}, {},
       kClaimRequired},
      {"no HOME for the default state path", {"-device-agent-url", cloud}, {{"HOME", std::nullopt}},
       "could not determine a local agent state directory: \\$HOME is not defined"},
      {"empty HOME", {"-device-agent-url", cloud}, {{"HOME", ""}},
       "could not determine a local agent state directory: \\$HOME is not defined"},
      {"setup ignores the state flag", {"-device-setup", "-device-agent-state", "/tmp/x"}, {{"HOME", std::nullopt}},
       "could not determine a local agent state directory: \\$HOME is not defined"},
      {"relative state path needs no HOME", {"-device-agent-url", cloud, "-device-agent-state", "rel/state.json"},
       {{"HOME", std::nullopt}}, kCloudNoMetadata},
  };
  // SCOPED_TRACE labels any failure with the case's name, since all the cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOneRecord(RunAgent(dir_, c.args, c.env), 1, c.record);
  }
}

TEST_F(AgentCli, PackageProfileWinsOverEverything) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-package-runtime-profile"},
           {"--package-runtime-profile=true", "-device-service", "-device-setup", "-claim-code", "C"},
           {"-device-agent-log-file", "logs/a.log", "-package-runtime-profile"}}) {
    // HOME is removed, yet the profile still prints and exits 0, because this mode needs no state
    // directory.
    AgentRun r = RunAgent(dir_, args, {{"HOME", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "llamaonly\n");
    EXPECT_EQ(r.err, "");
  }
  // cmd.dir is dir_, so the relative "logs/a.log" would have been created here; its absence shows
  // the profile mode opens no log file.
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

// Command-line errors exit 2 and print their own message, then the usage text, all on standard
// error.
TEST_F(AgentCli, CommandLineErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--device-service", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-device-agent-url"}, "flag needs an argument: -device-agent-url"},
      {{"-device-agent-heartbeat-interval", "soon"},
       "invalid value \"soon\" for flag -device-agent-heartbeat-interval: parse error"},
      {{"-device-service=maybe"}, "invalid boolean value \"maybe\" for -device-service: parse error"},
      // The guardian's argument is hidden only when it stands alone.
      {{"--olvenray-owned-runtime", "-package-runtime-profile"},
       "flag provided but not defined: -olvenray-owned-runtime"},
      {{"-package-runtime-profile", "--olvenray-owned-runtime"},
       "flag provided but not defined: -olvenray-owned-runtime"},
  };
  for (const auto& c : cases) {
    AgentRun r = RunAgent(dir_, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.first_line + "\nUsage of " + AgentPath() + ":\n"));
  }
}

// Alone, the guardian's argument runs the guardian and nothing else: without
// its descriptors it ends at once with status 1, no log line, no file.
TEST_F(AgentCli, GuardianArgumentAloneRunsOnlyTheGuardian) {
  // The test asserts no record on standard error and an untouched home folder.
  AgentRun r = RunAgent(dir_, {"--olvenray-owned-runtime"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir_ + "/home"));

  // Given its descriptors, this program guards a runtime to the end.
  const std::string record = product::RuntimeOwnerPath(dir_ + "/state.json");
  base::ProcessSpec runtime{.path = "/bin/sleep", .args = {"1000"}};
  // The runtime record is written beside the state path, under the scratch folder.
  adapters::RuntimeOwnership owner{"device-1", std::string(64, 'a'), std::string(64, 'b'), "", 0};
  // Passing AgentPath as the executable makes this program the guardian of /bin/sleep.
  adapters::GuardedStart s = adapters::StartGuardedRuntime(runtime, record, owner, {.executable = AgentPath()});
  ASSERT_EQ(s.err, nullptr) << base::Text(s.err);
  const pid_t pid = static_cast<pid_t>(s.runtime_pid);
  // The runtime is the leader of its own process group, so the whole group can be signalled
  // through -pid.
  EXPECT_EQ(::getpgid(pid), pid);
  // After s.life is reset, the guardian is expected to exit with status 0 within the 20-second
  // timeout.
  s.life.reset();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  EXPECT_EQ(s.guardian->Wait(ctx), 0);
  cancel();
  // Signal 0 only probes, so -1 here means no process of the runtime's group can still be reached.
  EXPECT_EQ(::kill(-pid, 0), -1);
  auto stopped = adapters::ReadRuntimeOwnership(record);
  ASSERT_TRUE(stopped.ok()) << base::Text(stopped.error());
  // The guardian leaves the record in the state "stopped", still naming the runtime's pid.
  EXPECT_EQ(stopped->State, "stopped");
  EXPECT_EQ(stopped->PID, pid);
}

TEST_F(AgentCli, HelpPrintsUsageAndExitsZero) {
  const std::string usage = "Usage of " + AgentPath() + R"(:
  -agent-identity string
    	stable public agent identity
  -claim-code string
    	short-lived owner-issued dedicated-hardware claim code
  -control-plane string
    	Olvenray relay URL
  -device-agent-config-public-key string
    	base64 Device Agent configuration verification key
  -device-agent-heartbeat-interval duration
    	how often to report health (5s to 25s) (default 20s)
  -device-agent-log-file string
    	agent log file path; production installers set a bounded rotating log
  -device-agent-max-idle-poll-interval duration
    	maximum idle request poll interval (5s to 60s) (default 1m0s)
  -device-agent-poll-interval duration
    	initial request poll interval (5s to 60s) (default 10s)
  -device-agent-probe
    	submit a fresh read-only capability report for a claimed device
  -device-agent-state string
    	local Device Agent state path
  -device-agent-url string
    	Olvenray Device Agent API URL
  -device-name string
    	dedicated hardware display name
  -device-service
    	run the owner-enabled background device service
  -device-setup
    	claim or refresh this Mac using private JSON on stdin
  -diagnostic-runtime-receipts
    	log content-free runtime response correlation receipts
  -model string
    	approved model ID
  -package-runtime-profile
    	print compiled runtime package profile and exit
  -runtime string
    	private OpenAI-compatible runtime URL
)";
  // "-device-service" follows the help flag, and help still wins: usage on standard error, exit 0.
  for (const char* flag : {"-h", "--help"}) {
    AgentRun r = RunAgent(dir_, {flag, "-device-service"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
}

// Outside service and setup, the record goes to the log file instead of standard error; missing
// directories are made 0750 and the file 0640.
TEST_F(AgentCli, LogFileTakesEveryRecordOfLaterModes) {
  const std::string log = dir_ + "/a/b/agent.log";
  AgentRun r = RunAgent(dir_, {"-device-agent-log-file", log});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(*base::ReadFile(log), MatchesRegex(kStamp + kRelayRequired + "\n"));
  EXPECT_EQ(Mode(dir_ + "/a"), 0750u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0750u);
  EXPECT_EQ(Mode(log), 0640u);

  // A second run appends.
  RunAgent(dir_, {"-device-agent-log-file=" + log, "-claim-code", "C"});
  EXPECT_THAT(*base::ReadFile(log),
              MatchesRegex(kStamp + kRelayRequired + "\n" + kStamp + kClaimRequired + "\n"));
}

// Service and setup keep writing to standard error even when given a log file, and no log
// directory is created for them.
TEST_F(AgentCli, ServiceAndSetupNeverUseTheLogFile) {
  for (const char* mode : {"-device-service", "-device-setup"}) {
    AgentRun r = RunAgent(dir_, {mode, "-device-agent-log-file", dir_ + "/logs/agent.log"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, MatchesRegex(kStamp + ".+\n"));
  }
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

TEST_F(AgentCli, LogConfigurationErrorIsFatalOnStandardError) {
  // Because "plain" is a regular file, the log directory below it cannot be made, and the failure
  // is reported on standard error with exit 1.
  ASSERT_EQ(base::WriteFileInPlace(dir_ + "/plain", "x", 0644), nullptr);
  AgentRun r = RunAgent(dir_, {"-device-agent-log-file", dir_ + "/plain/agent.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, MatchesRegex(kStamp + "could not configure agent logging: create log directory: .*\n"));
}

// The relay's record has a known length, so the log can be filled to the
// byte before a run.
class AgentLogRotation : public AgentCli {
 protected:
  void SetUp() override {
    AgentCli::SetUp();
    log_ = dir_ + "/agent.log";
  }
  void Fill(int64_t bytes, char c = 'x') {
    ASSERT_EQ(base::WriteFileInPlace(log_, std::string(static_cast<size_t>(bytes), c), 0640), nullptr);
  }
  AgentRun RunRelay() { return RunAgent(dir_, {"-device-agent-log-file", log_}); }
  // The stamp, the relay message and its line feed: the exact bytes each RunRelay appends.
  const int64_t record_len_ = static_cast<int64_t>(kStampLen + kRelayRequired.size() + 1);
  std::string log_;
};

TEST_F(AgentLogRotation, ExactlyTheLimitIsNotRotated) {
  // The fill plus one record comes to exactly kMiB bytes, which is not enough to trigger a
  // rotation.
  Fill(kMiB - record_len_);
  EXPECT_EQ(RunRelay().exit_code, 1);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(log_)), kMiB);
  EXPECT_FALSE(fs::exists(log_ + ".1"));
}

TEST_F(AgentLogRotation, OneByteMoreRotates) {
  // One byte more gives kMiB + 1 bytes once the record is added, so the filled file moves whole to
  // ".1" and the new log holds only this run's record.
  Fill(kMiB - record_len_ + 1);
  EXPECT_EQ(RunRelay().exit_code, 1);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(log_ + ".1")), kMiB - record_len_ + 1);
  EXPECT_THAT(*base::ReadFile(log_), MatchesRegex(kStamp + kRelayRequired + "\n"));
}

TEST_F(AgentLogRotation, NineRotationsLeaveSevenBackups) {
  // Each run finds a full kMiB log, so each run rotates it: after run 9, ".1" holds the digit '9',
  // ".2" holds '8', down to ".7" holding '3', and the fills from runs 1 and 2 are gone.
  for (int i = 1; i <= 9; ++i) {
    Fill(kMiB, static_cast<char>('0' + i));
    ASSERT_EQ(RunRelay().exit_code, 1);
  }
  for (int n = 1; n <= 7; ++n) {
    const std::string backup = log_ + "." + std::to_string(n);
    ASSERT_TRUE(fs::exists(backup)) << n;
    // Each backup is one filled file with the previous run's record behind it.
    auto head = base::ReadFile(backup, 1);
    // For n = 1 the expected first byte is '0' + 9, which is '9'.
    EXPECT_EQ(*head, std::string(1, static_cast<char>('0' + 10 - n)));
  }
  EXPECT_FALSE(fs::exists(log_ + ".8"));
  EXPECT_THAT(*base::ReadFile(log_), MatchesRegex(kStamp + kRelayRequired + "\n"));
}

TEST_F(AgentLogRotation, FatalRecordSurvivesFailedRotation) {
  // The oldest backup cannot be deleted: a non-empty directory.
  fs::create_directories(log_ + ".7/keep");
  // The log is already full, so this run needs a rotation that cannot complete.
  Fill(kMiB);
  AgentRun r = RunRelay();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  auto content = *base::ReadFile(log_);
  // With rotation blocked, the record is still appended to the full file: kMiB + record_len_
  // bytes, and nothing appears on standard error.
  ASSERT_EQ(static_cast<int64_t>(content.size()), kMiB + record_len_);
  EXPECT_THAT(content.substr(static_cast<size_t>(kMiB)), MatchesRegex(kStamp + kRelayRequired + "\n"));
}

}  // namespace
