// The registration commands run as the built program against the service
// simulator, the way the setup app and an operator run them.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/scratch.h"
#include "testing/service_sim.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// If the process could not be run, exit_code stays -1 and both outputs stay empty.
struct AgentRun {
  int exit_code = -1;
  std::string out, err;
};

// Matches a whole output that is a single line: a date and time, then the message, ending in one
// line feed.
const std::regex kStampedLine("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)\n$");

// The message of an output that must be exactly one agent-log line.
std::string OneLine(const std::string& err) {
  std::smatch m;
  // A mismatch returns a readable string instead of failing here. The EXPECT_EQ it feeds then
  // prints the raw output.
  if (!std::regex_match(err, m, kStampedLine)) return "not one log line: " + err;
  return m[1];
}

class RegistrationE2E : public ::testing::Test {
 protected:
  // HOME points into the scratch directory. The agent derives its default state path from HOME, so
  // state_ is exactly where setup writes.
  void SetUp() override {
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    state_ = home_ + "/Library/Application Support/olvenray-device-agent/state.json";
  }
  AgentRun Agent(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    // HOME and every variable the simulator sets are removed from the inherited environment before
    // being added back, so no outer value can duplicate or override them.
    std::vector<std::string> names = {"HOME"};
    auto child = sim_.ChildEnv();
    for (const auto& [k, v] : child) names.push_back(k);
    std::vector<std::string> env = base::EnvironWithout(names);
    env.push_back("HOME=" + home_);
    for (const auto& [k, v] : child) env.push_back(k + "=" + v);
    base::ProcessSpec cmd;
    cmd.path = testing_support::BuildDir() + "/device-agent/olvenray-device-agent";
    cmd.args = args;
    cmd.env = env;
    cmd.dir = dir_;
    base::RunOptions opts;
    opts.stdin_data = stdin_data;
    // The 60 s limit stops a hung agent from stalling the whole suite.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto res = base::RunProcess(ctx, cmd, opts);
    cancel();
    AgentRun r;
    // If the program could not be run at all, the failure is reported here, and callers see the -1
    // exit code.
    EXPECT_TRUE(res.ok()) << base::Text(res.error());
    if (res.ok()) {
      r.exit_code = res->exit_code;
      r.out = res->out;
      r.err = res->err;
    }
    return r;
  }
  AgentRun RunSetup(const std::string& input) { return Agent({"--device-setup"}, input); }

  // Each call registers a new handler. SetupClaimAndRefreshFailures relies on the latest
  // registration being the one that answers.
  void AcceptClaims(const std::string& device = "dev-1", const std::string& token = "tok-1") {
    sim_.On("POST", "/device-agent/v1/claims/complete", [=](const RecordedRequest&) {
      return SimResponse::Json(201, R"({"device_id":")" + device + R"(","agent_token":")" + token + R"("})");
    });
  }
  void AnswerReports(int status, const std::string& body = "{}") {
    sim_.On("POST", "/device-agent/v1/devices/[^/]+/capability-reports",
            [=](const RecordedRequest&) { return SimResponse::Json(status, body); });
  }
  // The simulator lives for the whole fixture, so these counts add up over every run in a test.
  size_t Claims() { return sim_.RequestsTo(".*/claims/complete").size(); }
  size_t Reports() { return sim_.RequestsTo(".*/capability-reports").size(); }

  // Members are initialised in declaration order, so scratch_ exists before dir_ reads its path;
  // home_ and state_ are filled in by SetUp.
  ServiceSim sim_;
  testing_support::ScratchDir scratch_{"olv-reg"};
  std::string dir_ = scratch_.path(), home_, state_;
};

// Values are trimmed, including a JSON-escaped no-break space and a tab, and a successful setup
// prints nothing. A second run finds the saved state and only refreshes, even with different
// input.
TEST_F(RegistrationE2E, SetupClaimsSilentlyThenRefreshes) {
  AcceptClaims();
  AnswerReports(202, R"({"capacity_probe_v1":true})");
  auto r = RunSetup("  {\"claim_code\":\"  CODE-7 \\t\",\"display_name\":\"\\u00a0Studio Mac \"}\n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto claims = sim_.RequestsTo("/device-agent/v1/claims/complete");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].host, testing_support::ServiceHost());  // the production URL, reached through the sim
  auto body = base::json::Value::parse(claims[0].body);
  EXPECT_EQ(body["claim_code"], "CODE-7");
  EXPECT_EQ(body["display_name"], "Studio Mac");
  // The generated identity is mac- followed by 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(body["agent_identity"].get<std::string>(), std::regex("^mac-[0-9a-f]{32}$")));
  EXPECT_EQ(*base::ReadFile(state_), R"({"device_id":"dev-1","agent_token":"tok-1"})");
  // The lock file is left in place after setup ends.
  EXPECT_TRUE(fs::exists(state_ + ".setup.lock"));
  // Baseline and the capacity extension, measured by the stand-in tools.
  auto reports = sim_.RequestsTo("/device-agent/v1/devices/dev-1/capability-reports");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer tok-1");
  auto facts = base::json::Value::parse(reports[1].body)["facts"];
  EXPECT_EQ(facts["platform"], "darwin");
  EXPECT_GT(facts["installed_memory_bytes"].get<int64_t>(), 0);

  // A second run finds the state: a refresh, no claim, even with new input.
  auto again = RunSetup("{}");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Claims(), 1u);
  // 4 reports = 2 from each of the two runs, while the claim count stays at 1.
  EXPECT_EQ(Reports(), 4u);
  EXPECT_EQ(*base::ReadFile(state_), R"({"device_id":"dev-1","agent_token":"tok-1"})");
}

// Input is checked before any call and each failure exits 1 with one log line. Malformed,
// multi-value or oversized JSON is invalid. A field past its byte limit is too long. A blank or
// missing field asks for both values.
TEST_F(RegistrationE2E, SetupInputFailures) {
  AcceptClaims();
  AnswerReports(202);
  const std::string invalid = "invalid setup input";
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  } cases[] = {
      {"empty", "", invalid},
      {"white space", " \n", invalid},
      {"third key", R"({"claim_code":"a","display_name":"b","x":"c"})", invalid},
      {"number", R"({"claim_code":1,"display_name":"b"})", invalid},
      {"two objects", R"({"claim_code":"a"} {"display_name":"b"})", invalid},
      {"oversized", R"({"claim_code":"a","display_name":")" + std::string(5000, ' ') + R"(b"})", invalid},
      {"display name of 101 bytes", R"({"claim_code":"a","display_name":")" + std::string(101, 'n') + R"("})",
       "setup input is too long"},
      {"34 three-byte characters", R"({"claim_code":"a","display_name":")" + [] {
         // 34 × 3 = 102 bytes in only 34 characters, so the 100-byte name limit counts bytes, not
         // characters.
         std::string s;
         for (int i = 0; i < 34; ++i) s += "\xE2\x82\xAC";
         return s;
       }() + R"("})",
       "setup input is too long"},
      {"claim code of 513 bytes", R"({"claim_code":")" + std::string(513, 'c') + R"(","display_name":"b"})",
       "setup input is too long"},
      {"no display name", R"({"claim_code":"a","display_name":"   "})",
       "enter a device name and a current claim code from Connections"},
      {"no claim code", R"({"display_name":"Mac"})", "enter a device name and a current claim code from Connections"},
  };
  for (const auto& c : cases) {
    auto r = RunSetup(c.input);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(OneLine(r.err), c.message) << c.name;
  }
  EXPECT_EQ(Claims(), 0u);  // none of them reached the service
  EXPECT_FALSE(fs::exists(state_));

  // 100 bytes exactly is a name.
  auto ok = RunSetup(R"({"claim_code":"a","display_name":")" + std::string(100, 'n') + R"("})");
  // 100 bytes passes where 101 failed above, which puts the limit at exactly 100.
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// A refused claim writes no state. A claim that succeeds but whose report then fails keeps the
// state, so the next run refreshes instead of claiming again. That refresh failure has its own
// message. Once reports succeed, even null input completes without another claim.
TEST_F(RegistrationE2E, SetupClaimAndRefreshFailures) {
  // Claim refused: nothing written.
  sim_.On("POST", ".*/claims/complete", [](const RecordedRequest&) { return SimResponse::Json(400, "{}"); });
  const std::string could_not_finish =
      "setup could not finish; check Connections and retry. If a device was registered, retry refreshes it without "
      "another claim";
  auto r = RunSetup(R"({"claim_code":"a","display_name":"b"})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), could_not_finish);
  EXPECT_FALSE(fs::exists(state_));

  // Claimed, but the report after it failed: the state stays and the next
  // run refreshes instead of claiming again.
  AcceptClaims("dev-5", "tok-5");
  AnswerReports(503);
  r = RunSetup(R"({"claim_code":"a","display_name":"b"})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), could_not_finish);
  ASSERT_TRUE(fs::exists(state_));
  r = RunSetup(R"({"claim_code":"a","display_name":"b"})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), "could not refresh this device; check connectivity and device access in Connections");
  // Two claims in total: the refused one and the one that saved dev-5. The refreshing runs made
  // none.
  EXPECT_EQ(Claims(), 2u);
  AnswerReports(202);
  r = RunSetup("null");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Claims(), 2u);
}

// State that cannot be parsed, or that lacks a token, makes setup fail and leaves the file
// untouched. A dangling symlink also counts as existing state, so setup neither claims nor
// reports.
TEST_F(RegistrationE2E, SavedStateProblems) {
  AnswerReports(202);
  fs::create_directories(fs::path(state_).parent_path());
  const std::string unreadable = "saved device state cannot be read; existing authority was preserved";
  for (const std::string& content : {std::string("not json"), std::string(R"({"device_id":"d"})")}) {
    ASSERT_EQ(base::WriteFileInPlace(state_, content, 0600), nullptr);
    auto r = RunSetup("{}");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(OneLine(r.err), unreadable);
    EXPECT_EQ(*base::ReadFile(state_), content);  // left as it was
  }
  // A dangling link counts as existing state.
  fs::remove(state_);
  fs::create_symlink(dir_ + "/nowhere", state_);
  auto r = RunSetup(R"({"claim_code":"a","display_name":"b"})");
  EXPECT_EQ(OneLine(r.err), unreadable);
  EXPECT_EQ(Claims(), 0u);
  EXPECT_EQ(Reports(), 0u);
}

TEST_F(RegistrationE2E, SecondSetupWhileOneRuns) {
  AcceptClaims();
  AnswerReports(202);
  fs::create_directories(fs::path(state_).parent_path());
  {
    // The lock is held until this block ends and is released with it.
    auto lock = base::FileLock::TryAcquire(state_ + ".setup.lock");
    ASSERT_TRUE(lock.ok());
    auto r = RunSetup(R"({"claim_code":"a","display_name":"b"})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(OneLine(r.err), "another setup is already running");
    EXPECT_EQ(Claims(), 0u);
  }
  // Releasing the lock leaves the file in place, and the next setup can still acquire it.
  EXPECT_TRUE(fs::exists(state_ + ".setup.lock"));
  auto r = RunSetup(R"({"claim_code":"a","display_name":"b"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A file where the state directory belongs, and then a directory where the lock file belongs, each
// stop setup with a message of its own.
TEST_F(RegistrationE2E, SetupDirectoryAndLockCannotBeMade) {
  // The state's directory is a file.
  fs::create_directories(home_ + "/Library/Application Support");
  ASSERT_EQ(base::WriteFileInPlace(home_ + "/Library/Application Support/olvenray-device-agent", "x", 0600), nullptr);
  auto r = RunSetup("{}");
  EXPECT_EQ(OneLine(r.err), "cannot create private setup directory");
  fs::remove(home_ + "/Library/Application Support/olvenray-device-agent");
  // The lock's name is taken by a directory.
  fs::create_directories(state_ + ".setup.lock");
  r = RunSetup("{}");
  EXPECT_EQ(OneLine(r.err), "cannot open setup lock");
}

// The command takes single-dash flags, with the value either as the next argument or after =, and
// a URL with a trailing slash is accepted. Success logs two lines: the claim, then where to view
// the device.
TEST_F(RegistrationE2E, ClaimCommand) {
  AcceptClaims("dev-8", "tok-8");
  AnswerReports(202);
  const std::string state = dir_ + "/claimed/state.json";
  auto r = Agent({"-claim-code", "CODE", "--device-name=Lab Mac", "-agent-identity", "mac-lab",
                  "-device-agent-url", sim_.DeviceAgentURL() + "/", "-device-agent-state", state});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // Matches two timestamped lines, checking the timestamps by shape only.
  std::regex two("^[0-9/]{10} [0-9:]{8} (.*)\n[0-9/]{10} [0-9:]{8} (.*)\n$");
  ASSERT_TRUE(std::regex_match(r.err, m, two)) << r.err;
  EXPECT_EQ(m[1], "device dev-8 claimed and baseline capability report submitted");
  EXPECT_EQ(m[2], "view device status: " + sim_.ServiceBaseURL() + "/connections/dedicated-hardware");
  auto body = base::json::Value::parse(sim_.RequestsTo(".*/claims/complete").at(0).body);
  EXPECT_EQ(body["agent_identity"], "mac-lab");
  EXPECT_EQ(body["display_name"], "Lab Mac");
  EXPECT_EQ(*base::ReadFile(state), R"({"device_id":"dev-8","agent_token":"tok-8"})");

  // A claim overwrites the state in place, without a lock or a look first.
  AcceptClaims("dev-9", "tok-9");
  r = Agent({"-claim-code", "C2", "-device-name", "N", "-agent-identity", "I", "-device-agent-url",
             sim_.DeviceAgentURL(), "-device-agent-state", state});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(*base::ReadFile(state), R"({"device_id":"dev-9","agent_token":"tok-9"})");

  // Without a device name the command fails and names all four required flags.
  r = Agent({"-claim-code", "C", "-agent-identity", "I", "-device-agent-url", sim_.DeviceAgentURL()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), "device-agent-url, device-name, agent-identity, and claim-code are required");

  // A 200 in place of 201 counts as a failed claim, and no state file is created.
  sim_.On("POST", ".*/claims/complete", [](const RecordedRequest&) { return SimResponse::Json(200, "{}"); });
  r = Agent({"-claim-code", "C", "-device-name", "N", "-agent-identity", "I", "-device-agent-url",
             sim_.DeviceAgentURL(), "-device-agent-state", dir_ + "/other/state.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), "dedicated hardware claim failed: device claim returned 200 OK");
  EXPECT_FALSE(fs::exists(dir_ + "/other/state.json"));
}

// The probe requires a URL and a loadable state. A truncated state gives a load error that never
// echoes the token. A failing report puts its status in the message. On success, the single line
// goes to the log file, not stderr.
TEST_F(RegistrationE2E, ProbeCommand) {
  const std::string state = dir_ + "/state.json";
  auto r = Agent({"-device-agent-probe", "-device-agent-state", state});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), "device-agent-url is required for a capability probe");

  r = Agent({"-device-agent-probe", "-device-agent-url", sim_.DeviceAgentURL(), "-device-agent-state", state});
  EXPECT_EQ(r.exit_code, 1);
  // Only the prefix is fixed; the rest of the line comes from the underlying load error.
  EXPECT_EQ(OneLine(r.err).rfind("could not load device agent state: ", 0), 0u) << r.err;

  // A cut state file: the line says what is wrong, never the token.
  ASSERT_EQ(base::WriteFileInPlace(state, R"({"device_id":"dev-4","agent_token":"SECRET-4)", 0600), nullptr);
  r = Agent({"-device-agent-probe", "-device-agent-url", sim_.DeviceAgentURL(), "-device-agent-state", state});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err).rfind("could not load device agent state: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;

  ASSERT_EQ(base::WriteFileInPlace(state, R"({"device_id":"dev-4","agent_token":"tok-4"})", 0600), nullptr);
  AnswerReports(500);
  r = Agent({"-device-agent-probe", "-device-agent-url", sim_.DeviceAgentURL(), "-device-agent-state", state});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(OneLine(r.err), "capability probe failed: baseline capability probe returned 500 Internal Server Error");

  AnswerReports(202);
  const std::string log = dir_ + "/logs/agent.log";
  r = Agent({"-device-agent-probe", "-device-agent-url", sim_.DeviceAgentURL(), "-device-agent-state", state,
             "-device-agent-log-file", log});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(OneLine(*base::ReadFile(log)), "device dev-4 submitted a fresh capability report");
  auto reports = sim_.RequestsTo("/device-agent/v1/devices/dev-4/capability-reports");
  // Each probe sends two reports, just as setup does, both under the state's token.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].Header("Authorization"), "Bearer tok-4");
}

}  // namespace
