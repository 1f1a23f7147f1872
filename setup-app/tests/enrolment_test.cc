// Enrolment with a scripted device agent: what it is given, how its outcome
// is shown, and that no claim code outlives its trip to the agent's input.
#include "setup-app/enrolment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "platform/window/scripted_backend.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The status address given to each enrolment, expected back whenever a failure opens it.
const char* const kStatusURL = "https://api.olvenray.example/connections/dedicated-hardware";

// Owns one scripted run: a directory holding the agent script and what it records, the scripted
// backend installed as the run loop for the object's lifetime, and the values the tests inspect.
struct AgentRun {
  fs::path dir;
  std::shared_ptr<window::ScriptedBackend> backend;
  Enrolment enrolment;
  int connected_actions = 0;
  std::string code_while_running = "(never looked)";

  // agent: the body of a shell script run as the device agent, or "" for
  // no agent at all.
  AgentRun(const std::string& name, const std::string& agent, std::vector<json> steps) {
    // An empty agent leaves no file at agentPath, which is how the missing-agent case arises.
    // Scripts are written with mode 0755 so they can be run.
    dir = fs::path(testing::TempDir()) / ("enrolment-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    enrolment.agentPath = (dir / "olvenray-device-agent").string();
    if (!agent.empty()) {
      EXPECT_EQ(base::WriteFileAtomic(enrolment.agentPath, "#!/bin/sh\n" + agent, 0755), nullptr);
    }
    enrolment.statusURL = kStatusURL;
    // Counts successful enrolments, which the tests expect to be 1 after success and 0 after any
    // failure.
    enrolment.showConnectedActions = [this] { ++connected_actions; };
    window::Install(backend);  // the run loop that turns while the agent runs
  }
  ~AgentRun() { window::Install(nullptr); }

  void Go(bool existing, std::string& code, const std::string& name) {
    // Runs on the first turn of the run loop, while the agent is running.
    backend->Post([this, &code] { code_while_running = code; });
    // The code is taken by reference, so after the posted task runs, code_while_running shows what
    // the caller's field held during the agent's run.
    refreshDevice(*backend, enrolment, existing, code, name);
  }

  // Returns "(missing)" when the agent never wrote the file.
  std::string File(const std::string& name) {
    auto r = base::ReadFile((dir / name).string());
    return r.ok() ? *r : "(missing)";
  }
  // Transcript lines of one event kind, in order.
  std::vector<json> Events(const std::string& e) const {
    std::vector<json> out;
    for (const json& l : backend->Transcript())
      if (l["event"] == e) out.push_back(l);
    return out;
  }
};

// Records its arguments and standard input next to itself, then exits.
std::string RecordingAgent(int status) {
  // Writes one argument per line into "args" and all of standard input into "stdin", then exits
  // with the given status.
  return "d=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat > \"$d/stdin\"\nexit " +
         std::to_string(status) + "\n";
}

const char* const kNewFailureText =
    "Check your internet connection and device access in Connections, then reopen this app. If registration "
    "succeeded, reopening refreshes that device. Otherwise, generate a fresh claim code and try again.";
const char* const kRefreshFailureText =
    "Your saved registration was preserved. Olvenray could not finish updating this Mac\u2019s capabilities. View "
    "Connections to check device access, then reopen the Agent to retry. Opening Connections does not confirm a "
    "successful refresh.";

// Both fields reach the agent's input exactly as typed, spaces and tab kept, with --device-setup
// as the only argument. The code is already empty during the agent's run and stays empty after it.
// One progress window opens and closes, and no alert is shown.
TEST(Enrolment, NewDeviceSendsTheFieldsAsTypedAndClearsTheCode) {
  AgentRun r("new", RecordingAgent(0), {});
  std::string code = "  ABCD-1234 \t";
  r.Go(false, code, " Studio Mac ");
  EXPECT_EQ(r.File("args"), "--device-setup\n");
  EXPECT_EQ(r.File("stdin"), R"({"claim_code":"  ABCD-1234 \t","display_name":" Studio Mac "})");
  EXPECT_EQ(code, "");
  EXPECT_EQ(r.code_while_running, "");
  EXPECT_EQ(r.connected_actions, 1);
  EXPECT_TRUE(r.Events("alert").empty());
  auto opened = r.Events("progress_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["title"], "Olvenray Device Agent");
  EXPECT_EQ(opened[0]["text"], "Connecting securely to Olvenray\u2026");
  EXPECT_EQ(r.Events("progress_close").size(), 1u);
}

TEST(Enrolment, ARegisteredMacSendsAnEmptyClaimCode) {
  AgentRun r("refresh", RecordingAgent(0), {});
  std::string code = "left in the field";
  // Even with text left in the field, a registered Mac sends an empty code and the field is
  // cleared.
  r.Go(true, code, "Studio Mac");
  EXPECT_EQ(r.File("stdin"), R"({"claim_code":"","display_name":"Studio Mac"})");
  EXPECT_EQ(code, "");
  EXPECT_EQ(r.connected_actions, 1);
}

TEST(Enrolment, FailuresShowOnlyTheFixedTexts) {
  // A failing agent that talks a lot: more than any pipe holds.
  const std::string chatty = "head -c 2000000 /dev/zero | tr '\\0' x\nhead -c 2000000 /dev/zero >&2\nexit 1\n";
  // Each row fixes the alert, its buttons and what gets opened. The new-device failure opens the
  // status page on View Connections or on return, the refresh failure closed with Close opens
  // nothing, and a missing agent gets its own alert with OK. The "killed" agent ends itself with
  // SIGKILL.
  struct Case {
    const char* name;
    std::string agent;
    bool existing;
    std::vector<json> steps;
    const char* message;
    const char* text;
    std::vector<std::string> buttons;
    std::vector<std::string> opened;
  } cases[] = {
      {"new", chatty, false, {{{"click", "View Connections"}}}, "Setup could not finish", kNewFailureText,
       {"View Connections", "Close"}, {kStatusURL}},
      {"refresh", chatty, true, {{{"click", "Close"}}}, "Device refresh could not finish", kRefreshFailureText,
       {"View Connections", "Close"}, {}},
      {"killed", "kill -9 $$\n", false, {{{"key", "return"}}}, "Setup could not finish", kNewFailureText,
       {"View Connections", "Close"}, {kStatusURL}},
      {"missing agent", "", false, {{{"key", "return"}}}, "Could not launch device setup",
       "Reinstall the signed Olvenray Device Agent package, then try again.", {"OK"}, {}},
  };
  for (const Case& c : cases) {
    AgentRun r(std::string("failure-") + c.name, c.agent, c.steps);
    std::string code = "CODE";
    auto start = std::chrono::steady_clock::now();
    r.Go(c.existing, code, "Mac");
    // The chatty agent writes 2,000,000 bytes to each stream, yet the run must stay under 30 s, so
    // both pipes must be drained while the agent runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    EXPECT_EQ(r.connected_actions, 0) << c.name;
    auto alerts = r.Events("alert");
    ASSERT_EQ(alerts.size(), 1u) << c.name;
    EXPECT_EQ(alerts[0]["message"], c.message) << c.name;
    EXPECT_EQ(alerts[0]["informative"], c.text) << c.name;
    std::vector<std::string> buttons;
    for (const json& b : alerts[0]["buttons"]) buttons.push_back(b["title"]);
    EXPECT_EQ(buttons, c.buttons) << c.name;
    std::vector<std::string> opened;
    for (const json& o : r.Events("open_url")) opened.push_back(o["url"]);
    EXPECT_EQ(opened, c.opened) << c.name;
    // Every progress window opened is closed, the code is cleared, and every scripted step was
    // used.
    EXPECT_EQ(r.Events("progress_close").size(), r.Events("progress_open").size()) << c.name;
    EXPECT_EQ(code, "") << c.name;
    EXPECT_EQ(r.backend->StepsLeft(), 0u) << c.name;
  }
}

TEST(Enrolment, AnAgentThatNeitherReadsNorEndsNeverStopsTheApp) {
  // 100 kB of control characters: six times that once escaped, far more than
  // a pipe holds, to an agent that reads none of it.
  std::string code(100000, '\x01');
  // The agent sleeps 60 s and never reads, and limit caps its run at 500 ms.
  AgentRun r("stuck", "sleep 60\n", {{{"key", "return"}}});
  r.enrolment.limit = 500ms;
  auto start = std::chrono::steady_clock::now();
  r.Go(false, code, "Mac");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);  // not the agent's minute
  auto alerts = r.Events("alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["message"], "Setup could not finish");
  EXPECT_EQ(code, "");
}

TEST(Enrolment, AnAgentThatEndsBeforeReadingItsInputIsJudgedByItsStatus) {
  // Exiting at once without reading 100000 bytes of input still counts as success, because the
  // exit status is 0.
  std::string code(100000, 'c');
  AgentRun r("early-exit", "exit 0\n", {});
  r.Go(false, code, "Mac");
  EXPECT_EQ(r.connected_actions, 1);
  EXPECT_TRUE(r.Events("alert").empty());
}

TEST(Enrolment, TheClaimCodeReachesOnlyTheAgentsInput) {
  // The code holds a bell, an escape sequence and 10000 Z's, and the agent fails, so the failure
  // alert is drawn too. The searches for "SECRET" and "ZZZZ" would catch any copy in the
  // transcript.
  const std::string secret = "SECRET-\x07-\x1b[31m-" + std::string(10000, 'Z');
  AgentRun r("secret", RecordingAgent(1), {{{"key", "return"}}});
  std::string code = secret;
  r.Go(false, code, "Mac");
  const std::string transcript = [&] {
    std::string all;
    for (const json& l : r.backend->Transcript()) all += l.dump() + "\n";
    return all;
  }();
  EXPECT_EQ(transcript.find("SECRET"), std::string::npos);
  EXPECT_EQ(transcript.find("ZZZZ"), std::string::npos);
  EXPECT_EQ(r.File("args"), "--device-setup\n");
  // The agent's input, parsed, must give back the exact code.
  auto input = json::parse(r.File("stdin"));
  EXPECT_EQ(input["claim_code"], secret);
}

TEST(Connections, AddressesAndTheNoBrowserAlert) {
  // The claim address adds the connect_device query and claim-device fragment to the status
  // address.
  EXPECT_EQ(connectionsAddress(false), kStatusURL);
  EXPECT_EQ(connectionsAddress(true), std::string(kStatusURL) + "?connect_device=1#claim-device");
  const std::string claim = connectionsAddress(true);
  struct Case {
    bool claim;
    const char* click;
    std::string pasteboard;
  } cases[] = {{true, "Copy address", claim}, {false, "Back", ""}};
  for (const Case& c : cases) {
    // The first step makes the browser refuse the address, and the second answers the alert that
    // follows.
    auto backend = std::make_shared<window::ScriptedBackend>(
        std::vector<json>{{{"open_url", false}}, {{"click", c.click}}}, "");
    const std::string address = connectionsAddress(c.claim);
    openOlvenrayConnections(*backend, c.claim);
    // The browser's answer comes on a later turn of the run loop.
    EXPECT_EQ(backend->Transcript().size(), 1u);
    // The alert appears only after one spin. There are three entries in all, or four when Copy
    // address adds the pasteboard write as the last.
    backend->Spin(1ms);
    auto shown = backend->Transcript();
    ASSERT_EQ(shown.size(), c.pasteboard.empty() ? 3u : 4u);
    EXPECT_EQ(shown[0], json({{"event", "open_url"}, {"url", address}, {"opened", false}}));
    EXPECT_EQ(shown[1]["message"], "Could not open your browser");
    EXPECT_EQ(shown[1]["informative"], "Open this address in your browser to continue:\n\n" + address +
                                           "\n\nYour device details are still in the Agent.");
    // Copy address is the return-key button with tag 1000, and Back has tag 1001 and no key.
    EXPECT_EQ(shown[1]["buttons"], json::parse(R"([{"title":"Copy address","tag":1000,"key":"\r"},
      {"title":"Back","tag":1001,"key":""}])"));
    if (!c.pasteboard.empty()) {
      EXPECT_EQ(shown[3], json({{"event", "pasteboard"}, {"text", c.pasteboard}}));
    }
    EXPECT_EQ(backend->Pasteboard(), c.pasteboard);
  }

  // A browser that takes it: nothing more to show.
  auto ok = std::make_shared<window::ScriptedBackend>(std::vector<json>{}, "");
  openOlvenrayConnections(*ok, true);
  ok->Spin(1ms);
  ASSERT_EQ(ok->Transcript().size(), 1u);
  EXPECT_EQ(ok->Transcript()[0]["opened"], true);
}

}  // namespace
}  // namespace setupapp
