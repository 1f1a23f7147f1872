// The post-update confirmation: when it asks the service, when it rewrites
// the marker and restarts the background agent, how long it waits for the
// service's confirmation, and the one line it gives the main window.
#include "setup-app/update/update_confirmation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "setup-app/background_agent.h"
#include "testing/scratch.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;

// Gives the file's text, or an empty string when it cannot be read; used to check that the marker
// was never written through a link.
std::string Text(const std::string& path) {
  auto t = base::ReadFile(path);
  return t.ok() ? *t : std::string();
}
using testing_support::ScriptedAnswers;
using testing_support::ServiceSim;
using testing_support::SimResponse;
using namespace std::chrono_literals;

const std::string kApp = "2.0.24";
const std::string kStatusPath = "/device-agent/v1/devices/dev-1/update-status";
// Each expected line below is the attention prefix plus one message, matching the strings that
// finishPendingMacUpdate builds or throws.
const std::string kConfirmed = "Olvenray confirmed Device Agent 2.0.24 is connected. Your registration is retained.";
const std::string kTimedOut =
    "Update confirmation needs attention. Agent 2.0.24 is installed, but Olvenray has not confirmed its new "
    "heartbeat and approved model. Keep the Mac awake and review Connections.";
const std::string kStateLine =
    "Update confirmation needs attention. The update is installed. Reopen Connections to confirm this Mac; its "
    "registration was retained.";
const std::string kOtherLine =
    "Update confirmation needs attention. Olvenray could not confirm the restarted service. Review Connections, "
    "then reopen the app to retry.";

// Every scripted reply is an HTTP 200 with this JSON body; refused requests are queued as a bare
// status instead.
SimResponse Reply(const std::string& json) { return SimResponse::Json(200, json); }
// kOld names another version, so the service does not know this one; kNewNotReady knows it but
// does not confirm; kNewReady both knows and confirms.
const std::string kOld = R"({"agent_version":"2.0.23","device_state":"ready"})";
const std::string kNewNotReady = R"({"agent_version":"2.0.24","device_state":"updating"})";
const std::string kNewReady = R"({"agent_version":"2.0.24","device_state":"ready"})";

// upgrade_ready, when present, decides alone and only a JSON true counts, even over device_state
// "offline". Without it, device_state must be exactly "ready", case included. agent_version must
// be a string equal to the app version, with no trailing space.
TEST(MacUpdateConfirmed, Replies) {
  struct Case {
    const char* reply;
    bool confirmed;
  } cases[] = {
      {R"({"agent_version":"2.0.24","device_state":"ready"})", true},
      {R"({"agent_version":"2.0.24","device_state":"ready","upgrade_ready":false})", false},
      {R"({"agent_version":"2.0.24","device_state":"offline","upgrade_ready":true})", true},
      {R"({"agent_version":"2.0.24","device_state":"ready","upgrade_ready":null})", false},
      {R"({"agent_version":"2.0.24","device_state":"ready","upgrade_ready":"true"})", false},
      {R"({"agent_version":"2.0.23","device_state":"ready","upgrade_ready":true})", false},
      {R"({"agent_version":"2.0.24 ","device_state":"ready"})", false},
      {R"({"agent_version":24,"device_state":"ready"})", false},
      {R"({"device_state":"ready","upgrade_ready":true})", false},
      {R"({"agent_version":"2.0.24"})", false},
      {R"({"agent_version":"2.0.24","device_state":"Ready"})", false},
  };
  for (const Case& c : cases) {
    // value() needs every reply to parse as JSON, so only the confirmation rules are tested here.
    EXPECT_EQ(macUpdateConfirmed(base::json::ParseExact(c.reply).value(), kApp), c.confirmed) << c.reply;
  }
}

class UpdateConfirmationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = dir_ / "home/Library/Application Support/olvenray-device-agent";
    fs::create_directories(data);
    c_.appVersion = kApp;
    c_.statePath = data / "state.json";
    c_.markerPath = data / "pending-update-version";
    c_.launchAgentPlist = dir_ / "home/Library/LaunchAgents/com.olvenray.device-agent.plist";
    // Records each restart flag in call order and answers with enableError_, which is empty by
    // default so the call succeeds.
    c_.enableAgent = [this](const base::ContextPtr&, bool restart) -> base::Error {
      restarts_.push_back(restart);
      return enableError_;
    };
    // With these values each run ends by a confirmation or a failure, and a few reply cycles cost
    // only milliseconds.
    c_.pollSeconds = 0.01;
    c_.deadline = 120s;  // ends by the confirmation, never by time
    // The handler holds its own shared_ptr to the answers, so replacing answers_ later needs a new
    // registration, as Flows does.
    sim_.On("POST", kStatusPath, [a = answers_](const testing_support::RecordedRequest& r) { return a->Next(r); });
  }
  void State(const std::string& json) { ASSERT_EQ(base::WriteFileAtomic(c_.statePath, json, 0600), nullptr); }
  void Marker(const std::string& text) { ASSERT_EQ(base::WriteFileAtomic(c_.markerPath, text, 0644), nullptr); }
  void Plist() {
    fs::create_directories(fs::path(c_.launchAgentPlist).parent_path());
    ASSERT_EQ(base::WriteFileAtomic(c_.launchAgentPlist, "<plist/>", 0600), nullptr);
  }
  std::optional<std::string> MarkerText() {
    auto t = base::ReadFile(c_.markerPath);
    return t.ok() ? std::optional<std::string>(*t) : std::nullopt;
  }
  size_t Requests() { return sim_.RequestsTo(kStatusPath).size(); }

  const base::ContextPtr ctx_ = base::Context::Background();
  testing_support::ScratchDir dir_{"update-confirm"};
  ServiceSim sim_;
  // Built with kNewReady as the standing reply, given once the queued replies are used up.
  std::shared_ptr<ScriptedAnswers> answers_ = std::make_shared<ScriptedAnswers>(Reply(kNewReady));
  UpdateConfirmation c_;
  std::vector<bool> restarts_;
  base::Error enableError_;
};

// In each case the first POST is the initial report, and every later POST is a poll after the
// marker write and any restart. Restart is true only when the first reply did not name this
// version. The marker is removed only after a confirmation.
TEST_F(UpdateConfirmationTest, Flows) {
  const std::string kValid = R"({"device_id":"dev-1","agent_token":"tok"})";
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool plist;
    std::vector<std::string> replies;  // in order; then the standing confirmation
    std::optional<std::string> line;
    size_t requests;
    std::vector<bool> restarts;
    std::optional<std::string> markerAfter;
  } cases[] = {
      {"no marker, the service knows this version", std::nullopt, true, {kNewNotReady}, std::nullopt, 1, {},
       std::nullopt},
      {"another version's marker, the service knows this one", "2.0.23", true, {kNewNotReady}, std::nullopt, 1, {},
       "2.0.23"},
      {"no marker, the service knows an older version", std::nullopt, true, {kOld, kOld, kNewNotReady, kNewReady},
       kConfirmed, 4, {true}, std::nullopt},
      {"no version at the service", std::nullopt, true, {"{}"}, kConfirmed, 2, {true}, std::nullopt},
      {"marker of this version, the service knows it", kApp, true, {kNewReady, kNewReady}, kConfirmed, 2, {false},
       std::nullopt},
      {"marker of this version, the service knows an older one", kApp, true, {kOld, kNewReady}, kConfirmed, 2,
       {true}, std::nullopt},
      {"marker with a line end is another version", kApp + "\n", true, {kNewReady}, std::nullopt, 1, {},
       kApp + "\n"},
      {"no LaunchAgent: nothing started, the poll still runs", std::nullopt, false, {kOld, kNewReady}, kConfirmed, 2,
       {}, std::nullopt},
      {"upgrade_ready false is no confirmation",
       kApp,
       true,
       {kNewReady, R"({"agent_version":"2.0.24","device_state":"ready","upgrade_ready":false})", kNewReady},
       kConfirmed,
       3,
       {false},
       std::nullopt},
      {"first request refused", kApp, true, {""}, std::nullopt, 1, {}, kApp},
  };
  // Example: with no marker and replies kOld, kOld, kNewNotReady, kNewReady, the first kOld means
  // a restart with true. Three polls follow until kNewReady confirms, so four requests in all.
  for (const Case& c : cases) {
    sim_.Reset();
    // A fresh script per case; the old handler captured the previous answers_, so it is replaced
    // too.
    answers_ = std::make_shared<ScriptedAnswers>(Reply(kNewReady));
    sim_.On("POST", kStatusPath, [a = answers_](const testing_support::RecordedRequest& r) { return a->Next(r); });
    // An empty reply stands for a refused request (HTTP 500).
    for (const std::string& r : c.replies) answers_->Queue(r.empty() ? SimResponse::Status(500) : Reply(r));
    restarts_.clear();
    // Clears what an earlier case left, since the marker and plist persist across cases.
    fs::remove(c_.markerPath);
    fs::remove(c_.launchAgentPlist);
    State(kValid);
    if (c.marker) Marker(*c.marker);
    if (c.plist) Plist();
    std::optional<std::string> line = finishPendingMacUpdate(ctx_, c_);
    // The refusal's line is the transport's own text after the attention prefix. The marker stays
    // kApp because the request failed before it was rewritten.
    if (std::string(c.name) == "first request refused") {
      ASSERT_TRUE(line) << c.name;
      EXPECT_EQ(*line, "Update confirmation needs attention. Gateway request failed (HTTP 500). The code exchange "
                       "succeeded, but the runtime check failed. Check device connectivity and request delivery "
                       "before retrying; this does not by itself mean authentication or model compatibility "
                       "failed. Project settings were not changed.")
          << c.name;
    } else {
      EXPECT_EQ(line, c.line) << c.name;
    }
    EXPECT_EQ(Requests(), c.requests) << c.name;
    EXPECT_EQ(restarts_, c.restarts) << c.name;
    EXPECT_EQ(MarkerText(), c.markerAfter) << c.name;
    auto sent = sim_.RequestsTo(kStatusPath);
    // Even runs that stop after one request have sent it with the state's token and an empty
    // object.
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok") << c.name;
    EXPECT_EQ(sent[0].body, "{}") << c.name;
  }
}

// The state is read before any request, so no case reaches the service and none writes the marker
// or restarts.
TEST_F(UpdateConfirmationTest, StateFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: no file at all
    std::optional<std::string> line;
  } cases[] = {
      {"no state file", std::nullopt, std::nullopt},
      {"a number for a value", R"({"device_id":"dev-1","agent_token":"tok","n":1})", kStateLine},
      {"no agent token", R"({"device_id":"dev-1"})", kStateLine},
      {"not an object", R"(["dev-1","tok"])", kStateLine},
      {"not JSON", "{", kOtherLine},
  };
  for (const Case& c : cases) {
    fs::remove(c_.statePath);
    if (c.state) State(*c.state);
    Marker(kApp);
    Plist();
    EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), c.line) << c.name;
    EXPECT_EQ(MarkerText(), kApp) << c.name;  // unchanged
    EXPECT_TRUE(restarts_.empty()) << c.name;
  }
  // Totalled over all five cases: none of them sent a request.
  EXPECT_EQ(Requests(), 0u);
  // Without an app version nothing is looked at.
  State(R"({"device_id":"dev-1","agent_token":"tok"})");
  // Without a version the call returns before the state file is even checked.
  c_.appVersion.reset();
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), std::nullopt);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(UpdateConfirmationTest, NoConfirmationBeforeTheDeadline) {
  State(R"({"device_id":"dev-1","agent_token":"tok"})");
  answers_->SetStanding(Reply(kOld));
  // The first request is still sent and the marker still written, but the poll loop never runs.
  c_.deadline = 0s;  // passed at once: the first reply never counts
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), kTimedOut);
  EXPECT_EQ(MarkerText(), kApp);
  // No plist exists here, so nothing is restarted; only the initial report was sent.
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(UpdateConfirmationTest, FailuresAfterTheMarkerLeaveIt) {
  State(R"({"device_id":"dev-1","agent_token":"tok"})");
  Plist();
  answers_->Queue(Reply(kOld));
  // A failing enable is thrown as a platform failure and turns into the generic line; the marker
  // written before it stays for the next start.
  enableError_ = backgroundError(5);
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), kOtherLine);
  EXPECT_EQ(MarkerText(), kApp);
  EXPECT_EQ(restarts_, std::vector<bool>{true});

  // A reply that is no JSON object.
  enableError_ = nullptr;
  // Both runs see kOld first, so the marker check never skips them.
  answers_->Queue(Reply(kOld));
  // The poll's non-object reply is rejected by the transport with its own message, so the run ends
  // before macUpdateConfirmed can merely decline it.
  answers_->Queue(Reply("[1]"));
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), "Update confirmation needs attention. Olvenray returned an invalid response.");
  EXPECT_EQ(MarkerText(), kApp);
}

TEST_F(UpdateConfirmationTest, MarkersThatAreNoFiles) {
  State(R"({"device_id":"dev-1","agent_token":"tok"})");
  // A link to a file holding this version reads as no marker.
  ASSERT_EQ(base::WriteFileAtomic(dir_ / "elsewhere", kApp, 0644), nullptr);
  // The marker is read without following links, so this link counts as no marker and the known
  // version ends the run at once.
  fs::create_symlink(dir_ / "elsewhere", c_.markerPath);
  answers_->Queue(Reply(kNewNotReady));
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(c_.markerPath));
  fs::remove(c_.markerPath);
  // A folder in its place cannot be replaced by the marker.
  fs::create_directories(fs::path(c_.markerPath) / "inside");
  answers_->Queue(Reply(kOld));
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), kOtherLine);
  EXPECT_TRUE(fs::is_directory(c_.markerPath));
  // Neither run wrote through the earlier link to its target.
  EXPECT_EQ(Text(dir_ / "elsewhere"), kApp);
}

TEST_F(UpdateConfirmationTest, AStopByTheOwnerWinsOverTheRestart) {
  State(R"({"device_id":"dev-1","agent_token":"tok"})");
  Plist();
  // The owner stops the agent in this run (launchctl answers: nothing loaded).
  LaunchAgent agent;
  agent.plistPath = dir_ / "other.plist";
  agent.run = [](const std::vector<std::string>&) -> base::Result<int> { return 3; };
  ASSERT_EQ(backgroundAgent([&]() -> base::Result<LaunchAgent> { return agent; }, /*enable=*/false), nullptr);
  answers_->Queue(Reply(kOld));
  EXPECT_EQ(finishPendingMacUpdate(ctx_, c_), kConfirmed);
  EXPECT_TRUE(restarts_.empty());
  // The initial report plus one poll answered by the standing kNewReady.
  EXPECT_EQ(Requests(), 2u);
}

}  // namespace
}  // namespace setupapp
