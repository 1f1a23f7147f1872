// The built app enrols and refreshes this Mac through the bundled device
// agent against the service simulator, answered by the scripted window
// backend; every dialog the owner sees is checked word for word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "product/product.h"
#include "testing/run_program.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// The address the app opens in the browser, built from the simulator's host.
const std::string kConnections = "https://" + testing_support::ServiceHost() + "/connections/dedicated-hardware";
// Details text of the new-device panel, matched byte for byte including the typographic
// apostrophe.
const char* const kNewDetails =
    "Installed version: 2.0.23\n\nGenerate a device claim code in Connections, then enter it below. Setup reports "
    "this Mac\u2019s capabilities. Installing or starting a model requires your separate approval.";
const char* const kRegistered =
    "Device registered\nEnable the background agent to keep this Mac connected while you are signed in. It waits "
    "for an approved deployment plan before starting a model.\n\nWake the model host and check its Agent. Your "
    "client authorization is unchanged.";
const char* const kSetupFailed =
    "Setup could not finish\nCheck your internet connection and device access in Connections, then reopen this "
    "app. If registration succeeded, reopening refreshes that device. Otherwise, generate a fresh claim code and "
    "try again.";

class EnrolmentE2E : public ::testing::Test {
 protected:
  // A per-test directory with its own home, so state written by one test is never seen by another;
  // state_ is where the device agent keeps its registration.
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("enrol-e2e-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    state_ = (dir_ / "home/Library/Application Support/olvenray-device-agent/state.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes the simulator accept a claim with a fixed device id and token, and accept every
  // capability report with 202.
  void AcceptClaims() {
    sim_.On("POST", "/device-agent/v1/claims/complete", [](const RecordedRequest&) {
      return SimResponse::Json(201, R"({"device_id":"4f1c2a9e-0000-4000-8000-000000000001","agent_token":"tok"})");
    });
    sim_.On("POST", "/device-agent/v1/devices/[^/]+/capability-reports",
            [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
  }

  // Runs the bundled app with the script; returns its dialogs, one line each.
  std::vector<std::string> RunApp(const std::vector<json>& steps, bool reach_sim = true) {
    // With reach_sim the child gets the simulator's environment, and otherwise the service host is
    // pointed at a closed local port. raw_ keeps every transcript line, panel updates included,
    // for failure messages and for the leak checks. Each panel or alert becomes "kind:
    // message\ninformative\n" followed by its buttons in brackets.
    fs::path script = dir_ / "script.json", transcript = dir_ / "transcript.jsonl";
    fs::remove(transcript);
    std::ofstream(script) << json(steps).dump();
    auto env = setupapp_test::ChildEnv((dir_ / "home").string());
    if (reach_sim) {
      for (const auto& [k, v] : sim_.ChildEnv()) env[k] = v;
    } else {
      // The service's host leads to a closed port: no connectivity.
      env["OLVENRAY_TEST_CONNECT_TO"] = testing_support::ServiceHost() + ":443:127.0.0.1:1";
    }
    env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
    env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
    ran_ = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {}, env, dir_.string());
    raw_.clear();
    std::vector<std::string> shown;
    std::ifstream in(transcript);
    for (std::string line; std::getline(in, line);) {
      raw_ += line + "\n";
      json l = json::parse(line);
      const std::string e = l["event"];
      if (e == "panel" || e == "alert") {
        std::string buttons;
        for (const json& b : l["buttons"]) buttons += "[" + b["title"].get<std::string>() + "]";
        shown.push_back(e + ": " + l["message"].get<std::string>() + "\n" + l["informative"].get<std::string>() +
                        "\n" + buttons);
      } else if (e == "progress_open") {
        shown.push_back("progress: " + l["title"].get<std::string>() + ": " + l["text"].get<std::string>());
      } else if (e == "progress_close") {
        shown.push_back("progress closed");
      } else if (e == "open_url") {
        shown.push_back("browser: " + l["url"].get<std::string>());
      } else if (e == "answer") {
        shown.push_back("answer " + std::to_string(l["code"].get<int>()));
      } else if (e != "panel_update") {
        shown.push_back(l.dump());  // anything unexpected shows up in the comparison
      }
    }
    return shown;
  }

  // Fills in the device name and claim code, connects, then picks View Connections on the alert
  // that follows.
  std::vector<json> NewDeviceSteps(const std::string& code) {
    return {{{"type", "Studio Mac"}, {"field", "Device name"}},
            {{"type", code}, {"field", "Device claim code"}},
            {{"click", "Connect device"}},
            {{"click", "View Connections"}}};
  }
  std::string NewPanel() {
    return "panel: Connect this Mac to Olvenray\n" + std::string(kNewDetails) +
           "\n[Connect device][Get a claim code][Cancel]";
  }

  ServiceSim sim_;
  fs::path dir_;
  std::string state_;
  setupapp_test::Ran ran_;
  std::string raw_;
};

// The alert shown after a registration, with its three buttons.
const std::string kRegisteredAlert = std::string("alert: ") + kRegistered +
                                     "\n[Enable background agent][View Connections][Stop background agent]";
const std::string kProgress = "progress: Olvenray Device Agent: Connecting securely to Olvenray\u2026";

TEST_F(EnrolmentE2E, ANewMacIsClaimedThenRefreshed) {
  AcceptClaims();
  // The code is typed with surrounding spaces, but the claim the service receives carries it
  // trimmed, together with the typed name.
  auto shown = RunApp(NewDeviceSteps("  ABCD-1234 "));
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  EXPECT_EQ(shown, (std::vector<std::string>{NewPanel(), "answer 1000", kProgress, "progress closed",
                                             kRegisteredAlert, "answer 1001", "browser: " + kConnections}));
  auto claims = sim_.RequestsTo("/device-agent/v1/claims/complete");
  ASSERT_EQ(claims.size(), 1u);
  auto body = json::parse(claims[0].body);
  EXPECT_EQ(body["claim_code"], "ABCD-1234");
  EXPECT_EQ(body["display_name"], "Studio Mac");
  EXPECT_TRUE(fs::exists(state_));
  EXPECT_EQ(raw_.find("ABCD-1234"), std::string::npos);  // the transcript has only the code's length

  // Opened again: the registered form, whose refresh sends a report only.
  const size_t reports = sim_.RequestsTo(".*/capability-reports").size();
  // The report count taken before this run lets the final check prove that the refresh sent a new
  // report while claims stay at one.
  shown = RunApp({{{"click", "Refresh device"}}, {{"click", "View Connections"}}, {{"key", "escape"}}});
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  // Nine entries: the refresh panel, the answers, the progress window, the registered alert, the
  // browser, the panel shown again and a final answer. shown[7] is matched against itself in the
  // list, so it is checked separately by its first line.
  ASSERT_EQ(shown.size(), 9u) << raw_;
  EXPECT_EQ(shown[0].substr(0, shown[0].find('\n')), "panel: Refresh this Mac in Olvenray");
  EXPECT_EQ((std::vector<std::string>(shown.begin() + 1, shown.end())),
            (std::vector<std::string>{"answer 1000", kProgress, "progress closed", kRegisteredAlert, "answer 1001",
                                      "browser: " + kConnections, shown[7], "answer 1001"}));
  EXPECT_EQ(shown[7].substr(0, shown[7].find('\n')), "panel: Refresh this Mac in Olvenray");
  EXPECT_EQ(sim_.RequestsTo("/device-agent/v1/claims/complete").size(), 1u);
  EXPECT_GT(sim_.RequestsTo(".*/capability-reports").size(), reports);
}

TEST_F(EnrolmentE2E, EachFailureEndsInTheFixedTexts) {
  // Every case must end on the same failure alert and leave no state file. claims counts how many
  // claims reached the service: zero for codes refused before sending and for runs that cannot
  // reach it.
  struct Case {
    const char* name;
    std::string code;
    int claim_status;  // 0: claims accepted
    bool reach_sim;
    bool lock_held;
    size_t claims;     // claims the service saw
  } cases[] = {
      {"refused claim", "EXPIRED-CODE", 403, true, false, 1},
      {"bad code", "BAD-CODE", 400, true, false, 1},
      {"code of 10 kB", std::string(10000, 'c'), 0, true, false, 0},
      {"code with control characters", std::string("AB\x01\x07\x1b[2J") + std::string(600, '\x02'), 0, true, false,
       0},
      {"no connectivity", "ABCD-1234", 0, false, false, 0},
      {"setup already running", "ABCD-1234", 0, true, true, 0},
  };
  for (const Case& c : cases) {
    sim_.Reset();
    if (c.claim_status == 0) {
      AcceptClaims();
    } else {
      sim_.On("POST", "/device-agent/v1/claims/complete", [s = c.claim_status](const RecordedRequest&) {
        return SimResponse::Json(s, R"({"error":"invalid_claim"})");
      });
    }
    // The home is recreated for each case, so no registration from an earlier case survives.
    fs::remove_all(dir_ / "home");
    fs::create_directories(fs::path(state_).parent_path());
    // The lock starts as an error, so nothing is held unless the case asks. When held, it stays
    // held until the iteration ends, covering the whole app run.
    base::Result<base::FileLock> lock = base::NewError("not held");
    if (c.lock_held) {
      lock = base::FileLock::TryAcquire(product::SetupLockPath(state_));
      ASSERT_TRUE(lock.ok());
    }
    std::vector<json> steps = NewDeviceSteps(c.code);
    // The last step becomes Close, the button the failure alert offers besides View Connections.
    steps.back() = {{"click", "Close"}};
    auto shown = RunApp(steps, c.reach_sim);
    EXPECT_EQ(ran_.status, 0) << c.name << ran_.err;
    EXPECT_EQ(shown, (std::vector<std::string>{NewPanel(), "answer 1000", kProgress, "progress closed",
                                               std::string("alert: ") + kSetupFailed + "\n[View Connections][Close]",
                                               "answer 1001"}))
        << c.name;
    EXPECT_EQ(sim_.RequestsTo(".*/claims/complete").size(), c.claims) << c.name;
    EXPECT_FALSE(fs::exists(state_)) << c.name;
    // The code reaches neither the transcript nor the app's own output.
    const std::string probe = c.code.substr(0, 8);
    EXPECT_EQ(raw_.find(probe), std::string::npos) << c.name;
    // The app writes nothing to its own standard output or error in any failure case.
    EXPECT_EQ(ran_.out + ran_.err, "") << c.name;
  }
}

TEST_F(EnrolmentE2E, ARefreshThatFailsKeepsTheRegistrationAndReturnsToTheWindow) {
  // A saved registration makes the app open its refresh form, and every report is answered with
  // 503.
  fs::create_directories(fs::path(state_).parent_path());
  ASSERT_EQ(base::WriteFileAtomic(state_, R"({"device_id":"4f1c2a9e-0000-4000-8000-000000000001","agent_token":"t"})",
                                  0600),
            nullptr);
  sim_.On("POST", "/device-agent/v1/devices/[^/]+/capability-reports",
          [](const RecordedRequest&) { return SimResponse::Json(503, "{}"); });
  auto shown = RunApp({{{"click", "Refresh device"}}, {{"click", "View Connections"}}, {{"key", "escape"}}});
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  ASSERT_EQ(shown.size(), 9u) << raw_;
  // The fifth entry is the refresh failure alert. After View Connections the app returns to the
  // refresh panel, and the saved state is kept.
  EXPECT_EQ(shown[4],
            "alert: Device refresh could not finish\nYour saved registration was preserved. Olvenray could not finish "
            "updating this Mac\u2019s capabilities. View Connections to check device access, then reopen the Agent to "
            "retry. Opening Connections does not confirm a successful refresh.\n[View Connections][Close]");
  EXPECT_EQ(shown[6], "browser: " + kConnections);
  EXPECT_EQ(shown[7].substr(0, shown[7].find('\n')), "panel: Refresh this Mac in Olvenray");
  EXPECT_TRUE(fs::exists(state_));
}

}  // namespace
}  // namespace setupapp
