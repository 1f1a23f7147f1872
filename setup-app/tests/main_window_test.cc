/*
 * Drives the main window and the coding-tool menu over a scripted backend, which answers each
 * dialog with the next listed step (click, key, typed text, selection or wait) and records what it
 * showed as transcript events. Harness gives each test a fresh temp folder, installs the backend
 * and replaces every action with one that only appends a readable string to calls. Tests then
 * compare those calls and the panel, alert and wait events against expected texts, button titles
 * and layout frames. Start-up check tests block the check actions on promises and release them
 * from a driver thread, so results arrive in a chosen order while another dialog is open.
 */
#include "setup-app/main_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/update/app_update.h"
#include "setup-app/core/failures.h"
#include "setup-app/update/update_confirmation.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every harness passes this URL, and recorded refresh calls are expected to end with it verbatim.
const char* const kStatusURL = "https://api.olvenray.example/connections/dedicated-hardware";
// Details text of the unregistered form. It follows the version line and a blank line in the
// panel's informative text.
const char* const kNewDetails =
    "Generate a device claim code in Connections, then enter it below. Setup reports this Mac\u2019s capabilities. "
    "Installing or starting a model requires your separate approval.";
// Details text of the registered form. Start-up check lines are appended after it, separated by a
// blank line.
const char* const kRegisteredDetails =
    "Refresh this device\u2019s capabilities, then review its status in Connections.";

// A main window over the scripted backend with every flow recorded.
struct Harness {
  // Per-test temp folder holding the state file. It is emptied on construction.
  fs::path dir;
  std::shared_ptr<window::ScriptedBackend> backend;
  MainWindowSetup setup;
  // One entry per action called, in call order.
  std::vector<std::string> calls;

  // steps are the scripted answers, consumed in order. registered writes a state file that is not
  // JSON, with mode 0000, to show that the file only has to exist.
  Harness(const std::string& name, bool registered, std::vector<json> steps) {
    dir = fs::path(testing::TempDir()) / ("main-window-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    setup.statePath = (dir / "state.json").string();
    if (registered) {
      // Existence alone counts: this one is not even JSON.
      EXPECT_EQ(base::WriteFileAtomic(setup.statePath, "not json", 0000), nullptr);
    }
    // The backend gets the script, and Install makes it the backend used for the length of the
    // harness.
    backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    window::Install(backend);
    setup.statusURL = kStatusURL;
    setup.hostName = "Studio Mac";
    setup.info.SetString("CFBundleShortVersionString", "9.9");
    MainWindowActions& a = setup.actions;
    // Records the existing flag, the code and the name in brackets, so surrounding whitespace
    // stays visible: " ABC-123\n" is recorded as "code=[ ABC-123\n]".
    a.refreshDevice = [this](bool existing, std::string& code, const std::string& name,
                             const std::string& url) {
      calls.push_back("refresh " + std::string(existing ? "existing" : "new") + " code=[" + code + "] name=[" +
                      name + "] " + url);
    };
    a.openOlvenrayConnections = [this](bool claim) { calls.push_back(claim ? "connections claim" : "connections"); };
    a.showConnectedActions = [this] { calls.push_back("background"); };
    // By default both start-up checks return empty at once and no release counts as newer, so no
    // update button appears.
    a.finishPendingMacUpdate = [](const base::ContextPtr&) { return std::optional<std::string>(); };
    a.fetchMacRelease = [](const base::ContextPtr&) { return std::optional<MacRelease>(); };
    a.updateAvailable = [](const MacRelease&) { return false; };
    a.runMacUpdate = [this](const MacRelease& r) { calls.push_back("update " + r.version); };
    a.showHostSelection = [this] { calls.push_back("host selection"); };
    a.showClaudeModelRefresh = [this] { calls.push_back("claude refresh"); };
    a.showClaudeSetup = [this] { calls.push_back("claude setup"); };
    a.showTeamSetup = [this](const std::string& client) { calls.push_back("team " + client); };
    a.showOpenCodeSetup = [this] { calls.push_back("opencode setup"); };
    a.showPiSetup = [this] { calls.push_back("pi setup"); };
  }
  // Clears the installed backend when the harness ends, so the next test installs its own.
  ~Harness() { window::Install(nullptr); }

  // Transcript lines whose event name matches, kept in transcript order.
  std::vector<json> Events(const std::string& event) const {
    std::vector<json> out;
    for (const json& line : backend->Transcript()) {
      if (line["event"] == event) out.push_back(line);
    }
    return out;
  }
};

// Button titles of one transcript dialog, in the order recorded.
std::vector<std::string> Titles(const json& dialog) {
  std::vector<std::string> t;
  for (const json& b : dialog["buttons"]) t.push_back(b["title"]);
  return t;
}

TEST(MainWindowNew, FormTextsFieldsAndLayout) {
  // The single step closes the window, which must still make run() return 0.
  Harness h("new-form", false, {{{"close", true}}});
  {
    MainWindow w(*h.backend, h.setup);
    EXPECT_FALSE(w.existing());
    EXPECT_EQ(w.run(), 0);
  }
  auto panels = h.Events("panel");
  ASSERT_EQ(panels.size(), 1u);
  const json& p = panels[0];
  EXPECT_EQ(p["window_title"], "Olvenray Device Agent");
  EXPECT_EQ(p["message"], "Connect this Mac to Olvenray");
  EXPECT_EQ(p["informative"], std::string("Installed version: 9.9\n\n") + kNewDetails);
  EXPECT_EQ(Titles(p), (std::vector<std::string>{"Connect device", "Get a claim code", "Cancel"}));
  EXPECT_EQ(p["layout"]["content"], json::array({408, 510}));
  EXPECT_EQ(p["layout"]["accessory"], json::array({24, 136, 360, 90}));
  // The three button frames have decreasing y (92, 56, 20) for the order Connect device, Get a
  // claim code, Cancel.
  EXPECT_EQ(p["layout"]["buttons"], json::parse("[[24,92,360,32],[24,56,360,32],[24,20,360,32]]"));
  const json& fields = p["accessory"]["controls"];
  EXPECT_EQ(fields[0]["placeholder"], "Device name");
  EXPECT_EQ(fields[0]["text"], "Studio Mac");
  EXPECT_EQ(fields[0]["frame"], json::array({0, 55, 360, 25}));
  // The claim code field is a secure field. Its frame sits 40 below the name field's (15 against
  // 55).
  EXPECT_EQ(fields[1]["kind"], "secure");
  EXPECT_EQ(fields[1]["placeholder"], "Device claim code");
  EXPECT_EQ(fields[1]["frame"], json::array({0, 15, 360, 25}));
  EXPECT_TRUE(h.calls.empty());
}

TEST(MainWindowNew, MissingVersionAndHostName) {
  Harness h("new-defaults", false, {{{"key", "escape"}}});
  // A Boolean in place of the version string makes the panel show "Unknown". An empty host name
  // makes the name field default to "My Mac".
  h.setup.info = bundle::InfoPlist();
  h.setup.info.SetBool("CFBundleShortVersionString", true);  // not a string
  h.setup.hostName = "";
  {
    MainWindow w(*h.backend, h.setup);
    EXPECT_EQ(w.run(), 0);
  }
  const json p = h.Events("panel").at(0);
  EXPECT_EQ(p["informative"], std::string("Installed version: Unknown\n\n") + kNewDetails);
  EXPECT_EQ(p["accessory"]["controls"][0]["text"], "My Mac");
}

// Each case gives scripted steps, the calls expected and how many "Enter a device name and claim
// code" alerts must appear. A name or code of only spaces, newlines or no-break spaces counts as
// missing. "Get a claim code" opens Connections with claim set, whether chosen from that alert or
// from the form.
TEST(MainWindowNew, ClaimEntries) {
  const std::string refresh_prefix = "refresh new ";
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::vector<std::string> calls;
    size_t incomplete_alerts;
  } cases[] = {
      {"spaces only code",
       {{{"type", "   \n"}, {"field", "Device claim code"}}, {{"key", "return"}}, {{"click", "Back"}}, {{"close", true}}},
       {},
       1},
      {"empty code, get a claim code",
       {{{"click", "Connect device"}}, {{"key", "return"}}, {{"key", "escape"}}},
       {"connections claim"},
       1},
      {"blank name",
       {{{"type", "\u00a0 "}, {"field", "Device name"}},
        {{"type", "ABC"}, {"field", 1}},
        {{"click", 1000}},
        {{"click", "Back"}},
        {{"click", "Cancel"}}},
       {},
       1},
      {"untrimmed texts go to enrolment, which ends the app",
       {{{"type", " Studio "}, {"field", 0}}, {{"type", " ABC-123\n"}, {"field", 1}}, {{"key", "return"}}},
       {std::string("refresh new code=[ ABC-123\n] name=[ Studio ] ") + kStatusURL},
       0},
      {"get a claim code button", {{{"click", "Get a claim code"}}, {{"close", true}}}, {"connections claim"}, 0},
  };
  for (const Case& c : cases) {
    // The case index, found by pointer arithmetic over the array, keeps each case's folder apart.
    Harness h(std::string("claim-") + std::to_string(&c - cases), false, c.steps);
    {
      MainWindow w(*h.backend, h.setup);
      EXPECT_EQ(w.run(), 0) << c.name;
    }
    EXPECT_EQ(h.calls, c.calls) << c.name;
    auto alerts = h.Events("alert");
    EXPECT_EQ(alerts.size(), c.incomplete_alerts) << c.name;
    for (const json& a : alerts) {
      EXPECT_EQ(a["message"], "Enter a device name and claim code") << c.name;
      EXPECT_EQ(Titles(a), (std::vector<std::string>{"Get a claim code", "Back"})) << c.name;
    }
    // Every scripted step must be used, and none may run out. That shows each dialog got exactly
    // the answer listed for it.
    EXPECT_EQ(h.backend->StepsLeft(), 0u) << c.name;
    EXPECT_TRUE(h.Events("script_exhausted").empty()) << c.name;
  }
}

TEST(MainWindowRegistered, ButtonsRunTheirFlowsAndComeBack) {
  // Return picks the default Refresh device. Each later button's flow returns to the panel, and
  // the coding-tool menu is cancelled, so it adds no call.
  Harness h("registered", true,
            {{{"key", "return"}},
             {{"click", "Open Connections"}},
             {{"click", "Background controls"}},
             {{"click", "Connect coding tools"}},
             {{"click", "Cancel"}},
             {{"close", true}}});
  {
    MainWindow w(*h.backend, h.setup);
    EXPECT_TRUE(w.existing());
    EXPECT_EQ(w.run(), 0);
  }
  EXPECT_EQ(h.calls, (std::vector<std::string>{std::string("refresh existing code=[] name=[Studio Mac] ") + kStatusURL,
                                               "connections", "background"}));
  auto panels = h.Events("panel");
  // Five panels: the first, plus one shown again after each of the four actions before the close.
  ASSERT_EQ(panels.size(), 5u);
  const json& p = panels[0];
  EXPECT_EQ(p["message"], "Refresh this Mac in Olvenray");
  EXPECT_EQ(Titles(p), (std::vector<std::string>{"Refresh device", "Open Connections", "Background controls",
                                                 "Connect coding tools", "Cancel"}));
  // The registered form has no accessory fields: the name and claim code are not asked again.
  EXPECT_TRUE(p["accessory"].is_null());
  EXPECT_EQ(p["layout"]["content"], json::array({340, 492}));
  EXPECT_EQ(h.Events("alert").at(0)["message"], "Connect a coding tool");
}

// Both start-up checks finish, in either order, while the coding-tool menu
// is open on top of the main window; their lines, the title and the update
// button are all in place when the window comes back.
TEST(MainWindowRegistered, StartupChecksInEitherOrderWhileADialogIsOpen) {
  const std::string line1 = "Agent update confirmed.";
  const MacRelease release{"2.1.0", "sha", "https://x/pkg", "required", "Fixes the agent."};
  const std::string line2 = "Latest version: 2.1.0\nStatus: Update required\nFixes the agent.";
  // Both orders run. The driver thread releases the first check once the menu alert has appeared,
  // then releases the second only after the script's wait has seen the first result in the panel.
  for (bool release_first : {false, true}) {
    const std::string first = release_first ? "Latest version: 2.1.0" : line1;
    const std::string second = release_first ? line1 : "Latest version: 2.1.0";
    Harness h(release_first ? "checks-release-first" : "checks-update-first", true,
              {{{"click", "Connect coding tools"}},
               {{"wait_for", first}, {"in", "panel"}, {"timeout", 20}},
               {{"wait_for", second}, {"in", "panel"}, {"timeout", 20}},
               {{"click", "Cancel"}},
               {{"click", "Update Device Agent"}},
               {{"close", true}}});
    std::promise<void> go_update, go_release;
    h.setup.actions.finishPendingMacUpdate = [f = go_update.get_future().share(), line1](const base::ContextPtr&) {
      f.wait();
      return std::optional<std::string>(line1);
    };
    h.setup.actions.fetchMacRelease = [f = go_release.get_future().share(), release](const base::ContextPtr&) {
      f.wait();
      return std::optional<MacRelease>(release);
    };
    h.setup.actions.updateAvailable = [](const MacRelease& r) { return r.version == "2.1.0"; };
    auto seen = [&](const std::function<bool(const json&)>& pred) {
      // 24000 rounds of 5 ms gives up to 120 s of polling the transcript.
      for (int i = 0; i < 24000; ++i) {  // up to 2 minutes
        for (const json& line : h.backend->Transcript())
          if (pred(line)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    std::thread driver([&] {
      // ASSERT inside the thread only leaves this lambda, so the later expectations still run
      // after join.
      ASSERT_TRUE(seen([](const json& l) { return l["event"] == "alert"; }));
      (release_first ? go_release : go_update).set_value();
      ASSERT_TRUE(seen([&](const json& l) { return l["event"] == "wait" && l["text"] == first; }));
      (release_first ? go_update : go_release).set_value();
    });
    {
      MainWindow w(*h.backend, h.setup);
      EXPECT_EQ(w.run(), 0);
    }
    driver.join();
    SCOPED_TRACE(release_first ? "release first" : "update first");
    auto waits = h.Events("wait");
    // Both waits must find their line while the alert is still the open dialog, which shows the
    // results reached the panel underneath the menu.
    ASSERT_EQ(waits.size(), 2u);
    for (const json& wt : waits) {
      EXPECT_TRUE(wt["found"].get<bool>());
      EXPECT_EQ(wt["dialog"], "alert");
    }
    auto panels = h.Events("panel");
    // Three panels: the first, the one after the menu is cancelled (now with the update button),
    // and the one after the update runs.
    ASSERT_EQ(panels.size(), 3u);
    EXPECT_EQ(panels[0]["informative"],
              std::string("Installed version: 9.9\n\n") + kRegisteredDetails +
                  "\n\nChecking Agent update status\u2026 You can use the controls below.\nChecking available updates\u2026");
    const json& after = panels[1];
    EXPECT_EQ(after["message"], "Device Agent update available");
    EXPECT_EQ(after["informative"],
              std::string("Installed version: 9.9\n\n") + kRegisteredDetails + "\n\n" + line1 + "\n" + line2);
    EXPECT_EQ(Titles(after), (std::vector<std::string>{"Refresh device", "Open Connections", "Background controls",
                                                       "Connect coding tools", "Update Device Agent", "Cancel"}));
    // The update button is fifth, ahead of Cancel, with tag 1005.
    EXPECT_EQ(after["buttons"][4]["tag"], 1005);
    // The extra button grows the content from 492 to 528 high.
    EXPECT_EQ(after["layout"]["content"], json::array({340, 528}));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"update 2.1.0"}));
  }
}

TEST(MainWindowRegistered, StartupCheckOutcomes) {
  // Each case gives the update line result, the release result or exception, and whether
  // updateAvailable says newer. It also gives the expected title, both lines and the button count.
  // A throw from either check, or an empty update line, falls back to the lines shown in the
  // table.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> update;
    std::function<std::optional<MacRelease>()> release;
    bool newer;
    std::string title, line1, line2;
    size_t buttons;
  } cases[] = {
      {"nothing to report, check failed", [] { return std::optional<std::string>(); },
       []() -> std::optional<MacRelease> { throw std::runtime_error("offline"); }, false,
       "Refresh this Mac in Olvenray", "Agent update check completed.",
       "Could not check available updates. Reopen the app to retry.", 5},
      {"up to date", [] { return std::optional<std::string>("Agent 2.0.23 confirmed."); },
       [] { return std::optional<MacRelease>(MacRelease{"2.0.23", "", "", "optional", "r"}); }, false,
       "Refresh this Mac in Olvenray", "Agent 2.0.23 confirmed.", "Available updates checked.", 5},
      {"optional update", [] { return std::optional<std::string>(); },
       [] { return std::optional<MacRelease>(MacRelease{"3.0", "", "", "optional", "New things."}); }, true,
       "Device Agent update available", "Agent update check completed.",
       "Latest version: 3.0\nStatus: Optional update\nNew things.", 6},
      {"update check throws", []() -> std::optional<std::string> { throw std::runtime_error("x"); },
       [] { return std::optional<MacRelease>(); }, false, "Refresh this Mac in Olvenray",
       "Agent update check completed.", "Could not check available updates. Reopen the app to retry.", 5},
  };
  for (const Case& c : cases) {
    Harness h(std::string("outcome-") + std::to_string(&c - cases), true,
              {{{"wait_for", c.line2}, {"timeout", 20}}, {{"wait_for", c.line1}, {"timeout", 20}}, {{"key", "escape"}}});
    h.setup.actions.finishPendingMacUpdate = [f = c.update](const base::ContextPtr&) { return f(); };
    h.setup.actions.fetchMacRelease = [f = c.release](const base::ContextPtr&) { return f(); };
    h.setup.actions.updateAvailable = [newer = c.newer](const MacRelease&) { return newer; };
    {
      MainWindow w(*h.backend, h.setup);
      EXPECT_EQ(w.run(), 0) << c.name;
      // The panel is read after run() but before the window is destroyed.
      EXPECT_EQ(w.panel().messageText, c.title) << c.name;
      EXPECT_EQ(w.panel().informativeText,
                std::string("Installed version: 9.9\n\n") + kRegisteredDetails + "\n\n" + c.line1 + "\n" + c.line2)
          << c.name;
      EXPECT_EQ(w.panel().buttons().size(), c.buttons) << c.name;
    }
    for (const json& wt : h.Events("wait")) EXPECT_TRUE(wt["found"].get<bool>()) << c.name;
  }
}

// Closing the window ends the start-up checks it started, one waiting for an
// answer and one between its polls, instead of waiting them out; the update
// marker stays for the next start.
TEST(MainWindowRegistered, ClosingTheWindowEndsRunningStartupChecks) {
  testing_support::ServiceSim sim;
  std::mutex mu;
  std::condition_variable asked;
  int polls = 0;
  bool releaseAsked = false;
  // Answers each status poll with version 9.8 rather than the app's 9.9, and counts the polls.
  sim.On("POST", "/device-agent/v1/devices/dev-1/update-status", [&](const testing_support::RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    ++polls;
    asked.notify_all();
    return testing_support::SimResponse::Json(200, R"({"agent_version":"9.8","device_state":"ready"})");
  });
  sim.On("GET", "/downloads/device-agent/mac/release.json", [&](const testing_support::RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    releaseAsked = true;
    asked.notify_all();
    auto r = testing_support::SimResponse::Json(200, "{}");
    // The hour-long delay keeps the release request open for as long as the window is open.
    r.delay = std::chrono::hours(1);  // no answer while the window is open
    return r;
  });

  Harness h("closing", true, {{{"close", true}}});
  UpdateConfirmation confirmation;
  confirmation.appVersion = "9.9";
  confirmation.statePath = (h.dir / "agent-state.json").string();
  confirmation.markerPath = (h.dir / "pending-update-version").string();
  // A 3600 s poll interval leaves the update check sleeping between polls when the window closes.
  confirmation.pollSeconds = 3600;
  ASSERT_EQ(base::WriteFileAtomic(confirmation.statePath, R"({"device_id":"dev-1","agent_token":"tok"})", 0600),
            nullptr);
  // The value starts as something other than nullopt, so nullopt at the end shows the check did
  // return nullopt.
  std::optional<std::string> line = "not returned";
  std::string releaseFailure;
  h.setup.actions.finishPendingMacUpdate = [&](const base::ContextPtr& ctx) {
    line = finishPendingMacUpdate(ctx, confirmation);
    return line;
  };
  h.setup.actions.fetchMacRelease = [&](const base::ContextPtr& ctx) -> std::optional<MacRelease> {
    try {
      return fetchMacRelease(ctx);
    } catch (const ClaudeSetupFailure& f) {
      releaseFailure = f.message;
      throw;
    }
  };
  {
    MainWindow w(*h.backend, h.setup);
    {
      // The first poll, the restart's place and the second poll are behind
      // the update check; the release check waits for its answer.
      std::unique_lock<std::mutex> lock(mu);
      // The window is run only after both checks are mid-flight: two polls done and the release
      // request waiting.
      asked.wait(lock, [&] { return polls == 2 && releaseAsked; });
    }
    EXPECT_EQ(w.run(), 0);
  }  // back only once both checks have ended
  EXPECT_EQ(line, std::nullopt);  // no one is left to read a line
  EXPECT_EQ(releaseFailure, "Olvenray could not retrieve the reviewed update. Try again from Connections.");
  // Still two polls: closing ended the wait instead of letting a third poll happen.
  EXPECT_EQ(polls, 2);
  auto marker = base::ReadFile(confirmation.markerPath);
  ASSERT_TRUE(marker.ok());
  // The pending-update marker still holds the app version, so the next start confirms the update
  // again.
  EXPECT_EQ(*marker, "9.9");
}

// Pi items and the host item are added only when their bundle key is the Boolean true. A string
// "true", the integer 1 or false leave just the five base items.
TEST(CodingToolMenu, ItemsFollowTheBundleKeys) {
  const std::vector<std::string> five = {
      "Model on this Mac \u2014 Claude Code", "Organisation model \u2014 Claude Code",
      "Model on this Mac \u2014 OpenCode",    "Organisation model \u2014 OpenCode",
      "Refresh connected Claude Code project"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> v = five;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const std::string pi_local = "Model on this Mac \u2014 Pi", pi_team = "Organisation model \u2014 Pi";
  struct Case {
    const char* name;
    std::function<void(bundle::InfoPlist&)> keys;
    std::vector<std::string> items;
  } cases[] = {
      {"both absent", [](bundle::InfoPlist&) {}, five},
      {"pi true", [](bundle::InfoPlist& p) { p.SetBool("OlvenrayPiQualified", true); }, with({pi_local, pi_team})},
      {"hosts true", [](bundle::InfoPlist& p) { p.SetBool("OlvenrayQualifiedHosts", true); }, with({"Choose model host"})},
      {"both true",
       [](bundle::InfoPlist& p) {
         p.SetBool("OlvenrayPiQualified", true);
         p.SetBool("OlvenrayQualifiedHosts", true);
       },
       with({pi_local, pi_team, "Choose model host"})},
      {"both false",
       [](bundle::InfoPlist& p) {
         p.SetBool("OlvenrayPiQualified", false);
         p.SetBool("OlvenrayQualifiedHosts", false);
       },
       five},
      {"not Booleans",
       [](bundle::InfoPlist& p) {
         p.SetString("OlvenrayPiQualified", "true");
         p.SetInteger("OlvenrayQualifiedHosts", 1);
       },
       five},
  };
  for (const Case& c : cases) {
    bundle::InfoPlist info;
    c.keys(info);
    EXPECT_EQ(codingConnectionItems(info), c.items) << c.name;
  }
}

// Both bundle flags are on, so all eight items exist. Each is chosen by its shown text and
// confirmed with Return, and exactly its own action must be recorded.
TEST(CodingToolMenu, EachItemOpensItsFlow) {
  struct Case {
    std::string item;
    std::string call;
  } cases[] = {
      {"Model on this Mac \u2014 Claude Code", "claude setup"},
      {"Organisation model \u2014 Claude Code", "team claude_code"},
      {"Model on this Mac \u2014 OpenCode", "opencode setup"},
      {"Organisation model \u2014 OpenCode", "team opencode"},
      {"Refresh connected Claude Code project", "claude refresh"},
      {"Model on this Mac \u2014 Pi", "pi setup"},
      {"Organisation model \u2014 Pi", "team pi"},
      {"Choose model host", "host selection"},
  };
  for (const Case& c : cases) {
    // Reusing the name is harmless because the harness empties the folder first.
    Harness h("menu", false, {{{"select", c.item}}, {{"key", "return"}}});
    h.setup.info.SetBool("OlvenrayPiQualified", true);
    h.setup.info.SetBool("OlvenrayQualifiedHosts", true);
    showCodingConnectionMenu(*h.backend, h.setup.info, h.setup.actions);
    EXPECT_EQ(h.calls, std::vector<std::string>{c.call}) << c.item;
    const json alert = h.Events("alert").at(0);
    EXPECT_EQ(alert["message"], "Connect a coding tool");
    EXPECT_EQ(alert["informative"], "Choose the model connection and coding tool to configure on this Mac.");
    EXPECT_EQ(alert["accessory"]["controls"][0]["frame"], json::array({0, 0, 320, 28}));
    EXPECT_EQ(Titles(alert), (std::vector<std::string>{"Continue", "Cancel"}));
  }
  // Escape and Cancel are each tested after a selection, and neither may run any action.
  for (const char* answer : {"escape", "cancel"}) {
    Harness h("menu-cancel", false,
              {{{"select", "Model on this Mac \u2014 OpenCode"}},
               answer == std::string("escape") ? json{{"key", "escape"}} : json{{"click", "Cancel"}}});
    showCodingConnectionMenu(*h.backend, h.setup.info, h.setup.actions);
    EXPECT_TRUE(h.calls.empty()) << answer;
  }
}

}  // namespace
}  // namespace setupapp
