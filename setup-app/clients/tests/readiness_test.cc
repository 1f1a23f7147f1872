// The readiness wait against the simulated preflight endpoint, with its
// pause and deadline shortened and the window answered by script.
#include "setup-app/clients/readiness.h"

#include <gtest/gtest.h>

#include <variant>

#include "platform/window/scripted_backend.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "testing/client_setup.h"

namespace setupapp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using setupapp_test::Failure;
using testing_support::ClientCredentialService;
using testing_support::ClientSetupService;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

const std::string kDevice = "4f1c2a9e-0000-4000-8000-000000000001";
const std::string kToken = "agent-token";
const std::string kContinue =
    "\n\nContinue in your browser. No setup code is needed yet. This window continues when the device is ready.";
const std::string kUnsupported =
    "Olvenray returned an unsupported setup state. Update the app and review device setup in your browser. No "
    "setup code is needed yet.";
const std::string kClaudeUnreachable =
    "Could not check setup readiness. Check your connection and that the Olvenray web update is deployed, then "
    "reopen Connect Claude Code. No setup code is needed yet. Project settings were not changed.";

SimResponse Raw(const std::string& json_text) { return SimResponse::Json(200, json_text); }

SimResponse Delayed(SimResponse r, std::chrono::milliseconds delay) {
  r.delay = delay;
  return r;
}

using Outcome = std::variant<bool, Failure>;

std::string Show(const Outcome& o) {
  if (auto* b = std::get_if<bool>(&o)) return *b ? "true" : "false";
  const Failure& f = std::get<Failure>(o);
  return "{" + f.message + " | " + f.code.value_or("<none>") + "}";
}

struct Waited {
  Outcome outcome;
  std::vector<json> transcript;
  size_t preflights = 0;
  std::chrono::steady_clock::duration took;
  std::vector<std::string> texts;  // what the window's label was set to, in order
};

class ReadinessTest : public ::testing::Test {
 protected:
  Waited Wait(const std::string& client, const std::string& label, std::vector<SimResponse> answers,
           std::vector<json> steps = {}, ReadinessTiming timing = Fast()) {
    ServiceSim sim;
    ClientCredentialService credentials(sim);
    ClientSetupService setup(sim, credentials, kDevice, kToken);
    setup.SetPreflight(client, std::move(answers));
    auto backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    window::Install(backend);
    Waited run;
    const auto start = std::chrono::steady_clock::now();
    try {
      run.outcome = awaitClientReadiness(*backend, kDevice, kToken, client, label, timing);
    } catch (const ClaudeSetupFailure& f) {
      run.outcome = Failure{f.message, f.code};
    }
    run.took = std::chrono::steady_clock::now() - start;
    window::Install(nullptr);
    run.transcript = backend->Transcript();
    for (const json& l : run.transcript) {
      if (l["event"] == "progress_text") run.texts.push_back(l["text"]);
    }
    run.preflights = setup.Preflights(client).size();
    for (const RecordedRequest& r : setup.Preflights(client)) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + kToken);
      EXPECT_EQ(r.body, "{}");
    }
    EXPECT_EQ(backend->StepsLeft(), 0u);
    return run;
  }

  static ReadinessTiming Fast() {
    ReadinessTiming t;
    t.pause = 50ms;
    t.slice = 10ms;
    return t;
  }
};

TEST_F(ReadinessTest, TheWindowAndItsWayOut) {
  Waited run = Wait("claude-code", "Claude Code", {ClientSetupService::Preflight("ready")});
  EXPECT_EQ(Show(run.outcome), "true");
  ASSERT_EQ(run.transcript.size(), 2u);
  EXPECT_EQ(run.transcript[0], json::parse(R"({"event":"progress_open","id":1,"title":"Connect Claude Code",
      "text":"Checking this Mac's setup requirements\u2026","content":[470.0,190.0],"label":[20.0,65.0,430.0,105.0],
      "button":{"title":"Close","frame":[175.0,15.0,120.0,32.0]}})"));
  EXPECT_EQ(run.transcript[1], json::parse(R"({"event":"progress_close","id":1})"));
}

TEST_F(ReadinessTest, PreflightAnswers) {
  const SimResponse waiting = ClientSetupService::Preflight("waiting", "Approve the plan in your browser.");
  const SimResponse ready = ClientSetupService::Preflight("ready");
  struct Case {
    const char* name;
    std::vector<SimResponse> answers;
    Outcome want;
    size_t preflights;
    std::vector<std::string> texts;
  } cases[] = {
      {"ready at once", {ready}, true, 1, {}},
      {"ready after two polls", {waiting, ClientSetupService::Preflight("waiting"), ready}, true, 3,
       {"Approve the plan in your browser." + kContinue, "Review device setup in Olvenray." + kContinue}},
      {"replacement waits like waiting", {ClientSetupService::Preflight("replacement", "Replacing the model."), ready},
       true, 2, {"Replacing the model." + kContinue}},
      {"a message that is not text", {Raw(R"({"version":1,"state":"waiting","message":42})"), ready}, true, 2,
       {"Review device setup in Olvenray." + kContinue}},
      {"version 1.0", {Raw(R"({"version":1.0,"state":"ready"})")}, true, 1, {}},
      {"blocked with a message", {ClientSetupService::Preflight("blocked", "This Mac was removed.")},
       Failure{"This Mac was removed.", std::nullopt}, 1, {"This Mac was removed." + kContinue}},
      {"blocked without one", {ClientSetupService::Preflight("blocked")},
       Failure{"Review device setup in Olvenray.", std::nullopt}, 1, {"Review device setup in Olvenray." + kContinue}},
      {"version true", {Raw(R"({"version":true,"state":"ready"})")}, Failure{kUnsupported, std::nullopt}, 1, {}},
      {"version as text", {Raw(R"({"version":"1","state":"ready"})")}, Failure{kUnsupported, std::nullopt}, 1, {}},
      {"version 2", {Raw(R"({"version":2,"state":"ready"})")}, Failure{kUnsupported, std::nullopt}, 1, {}},
      {"no version", {Raw(R"({"state":"ready"})")}, Failure{kUnsupported, std::nullopt}, 1, {}},
      {"a state in another case", {Raw(R"({"version":1,"state":"Ready"})")}, Failure{kUnsupported, std::nullopt}, 1,
       {}},
      {"a state that is no text", {Raw(R"({"version":1,"state":1})")}, Failure{kUnsupported, std::nullopt}, 1, {}},
      {"malformed after a wait", {waiting, Raw(R"({"version":1,"state":"done"})")}, Failure{kUnsupported, std::nullopt},
       2, {"Approve the plan in your browser." + kContinue}},
      // The transport's own failures, unchanged.
      {"an array", {Raw("[]")}, Failure{"Olvenray returned an invalid response.", "renewal_response_invalid"}, 1, {}},
      {"not JSON", {Raw("<html>")}, Failure{"Olvenray returned an invalid response.", "renewal_response_invalid"}, 1,
       {}},
      {"refused", {SimResponse::Json(403, R"({"error":"forbidden"})")}, Failure{kClaudeUnreachable, "transport_failed"},
       1, {}},
      {"an answer of 1 MiB", {Raw(R"({"version":1,"state":"ready","message":")" + std::string(1 << 20, 'm') + "\"}")},
       Failure{kClaudeUnreachable, "transport_failed"}, 1, {}},
  };
  for (const Case& c : cases) {
    Waited run = Wait("claude-code", "Claude Code", c.answers);
    EXPECT_EQ(Show(run.outcome), Show(c.want)) << c.name;
    EXPECT_EQ(run.preflights, c.preflights) << c.name;
    EXPECT_EQ(run.texts, c.texts) << c.name;
    // The window is ordered out on every way out.
    ASSERT_FALSE(run.transcript.empty()) << c.name;
    EXPECT_EQ(run.transcript.back()["event"], "progress_close") << c.name;
  }
}

TEST_F(ReadinessTest, OtherClientsGetTheirPathLabelAndWording) {
  Waited pi = Wait("pi", "Pi", {SimResponse::Status(500)});
  EXPECT_EQ(Show(pi.outcome),
            Show(Failure{"Gateway request failed (HTTP 500). The code exchange succeeded, but the runtime check failed. "
                         "Check device connectivity and request delivery before retrying; this does not by itself "
                         "mean authentication or model compatibility failed. Project settings were not changed.",
                         "transport_failed"}));
  EXPECT_EQ(pi.preflights, 1u);
  EXPECT_EQ(pi.transcript[0]["title"], "Connect Pi");

  Waited opencode = Wait("opencode", "OpenCode", {ClientSetupService::Preflight("ready")});
  EXPECT_EQ(Show(opencode.outcome), "true");
  EXPECT_EQ(opencode.transcript[0]["title"], "Connect OpenCode");
}

TEST_F(ReadinessTest, AStalledPreflightEndsWithTheTransportsFailure) {
  ReadinessTiming timing = Fast();
  timing.transport.request = 300ms;
  timing.transport.wait = 600ms;
  Waited run = Wait("claude-code", "Claude Code", {Delayed(ClientSetupService::Preflight("ready"), 120s)}, {}, timing);
  EXPECT_EQ(Show(run.outcome), Show(Failure{kClaudeUnreachable, "transport_failed"}));
  EXPECT_LT(run.took, 60s);  // not the answer's two minutes
}

TEST_F(ReadinessTest, TheDeadlineIsCheckedBeforeEachRequest) {
  ReadinessTiming timing = Fast();
  // Long enough for a second request on a loaded machine.
  timing.deadline = 3000ms;
  Waited run = Wait("pi", "Pi", {ClientSetupService::Preflight("waiting")}, {}, timing);
  EXPECT_EQ(Show(run.outcome),
            Show(Failure{"Setup is still waiting for device readiness. Continue the reviewed setup in Olvenray, then "
                         "reopen Connect Pi. Project settings were not changed.",
                         std::nullopt}));
  EXPECT_GE(run.preflights, 2u);
  EXPECT_GE(run.took, 3000ms);
}

TEST_F(ReadinessTest, Close) {
  const std::string waitingText = "Approve the plan in your browser.";
  const SimResponse waiting = ClientSetupService::Preflight("waiting", waitingText);
  struct Case {
    const char* name;
    std::vector<SimResponse> answers;
    json step;
    std::chrono::milliseconds pause;
    Outcome want;
    size_t preflights;
  } cases[] = {
      // Pressed in a long pause: the wait ends within a slice.
      {"during a pause", {waiting}, {{"click", "Close"}, {"in", "progress"}, {"when", waitingText}}, 30000ms, false, 1},
      // Pressed while the second request is on its way: the answer is waited
      // for, then the wait ends.
      {"during a request",
       {waiting, Delayed(ClientSetupService::Preflight("ready"), 1500ms)},
       {{"click", "Close"}, {"in", "progress"}, {"when", waitingText}, {"delay", 0.5}}, 20ms, false, 2},
      // A failed request still reports its failure.
      {"during a request that fails",
       {waiting, Delayed(SimResponse::Status(502), 1500ms)},
       {{"click", "Close"}, {"in", "progress"}, {"when", waitingText}, {"delay", 0.5}}, 20ms,
       Failure{kClaudeUnreachable, "transport_failed"}, 2},
  };
  for (const Case& c : cases) {
    ReadinessTiming timing = Fast();
    timing.pause = c.pause;
    Waited run = Wait("claude-code", "Claude Code", c.answers, {c.step}, timing);
    EXPECT_EQ(Show(run.outcome), Show(c.want)) << c.name;
    EXPECT_EQ(run.preflights, c.preflights) << c.name;
    EXPECT_LT(run.took, 10s) << c.name;
    bool clicked = false;
    for (const json& l : run.transcript) clicked = clicked || l["event"] == "progress_click";
    EXPECT_TRUE(clicked) << c.name;
  }
}

TEST(ClaudeSetupState, TheFourWords) {
  for (const char* word : {"ready", "waiting", "replacement", "blocked"}) {
    EXPECT_EQ(claudeSetupState(base::json::Value{{"version", 1}, {"state", word}, {"extra", true}}), word);
  }
  EXPECT_EQ(claudeSetupState(base::json::Value{{"version", 1u}, {"state", "ready"}}), "ready");
  EXPECT_THROW(claudeSetupState(base::json::Value{{"version", 1.5}, {"state", "ready"}}), ClaudeSetupFailure);
  EXPECT_THROW(claudeSetupState(base::json::Value{{"version", nullptr}, {"state", "ready"}}), ClaudeSetupFailure);
  EXPECT_THROW(claudeSetupState(base::json::Value{{"version", 1}}), ClaudeSetupFailure);
}

}  // namespace
}  // namespace setupapp
