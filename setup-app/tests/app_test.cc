// The built app, run from its bundle with the scripted window backend: what
// the owner sees in each form, and the flows this build does not have yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "base/crypto.h"
#include "platform/installer/standin/standin_package.h"
#include "setup-app/update/app_update.h"
#include "testing/client_credentials.h"
#include "testing/client_setup.h"
#include "testing/host_setup.h"
#include "testing/mac_release_sim.h"
#include "testing/run_program.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One run of the app: its exit status and output, and the transcript the scripted window backend
// wrote, one JSON object per line.
struct AppRun {
  setupapp_test::Ran ran;
  std::vector<json> lines;
  // Transcript entries whose event field equals e, in the order they were written.
  std::vector<json> Events(const std::string& e) const {
    std::vector<json> out;
    for (const json& l : lines)
      if (l["event"] == e) out.push_back(l);
    return out;
  }
};

// Removes any earlier run's directory, so each test starts with an empty home.
fs::path TestDir(const std::string& name) {
  fs::path dir = fs::path(testing::TempDir()) / ("app-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  return dir;
}

// Writes the device agent's state file under the test home, which makes the app open its
// registered form instead of the claim form.
void Register(const fs::path& dir) {
  fs::path state = dir / "home/Library/Application Support/olvenray-device-agent/state.json";
  fs::create_directories(state.parent_path());
  ASSERT_EQ(base::WriteFileAtomic(state.string(), R"({"device_id":"d","agent_token":"t"})", 0600), nullptr);
}

// Writes steps as the window script and points the child at it and at the transcript through the
// environment. extra_env is applied before these two entries, so it cannot override them.
AppRun RunApp(const std::string& program, const fs::path& dir, const std::vector<json>& steps,
              const std::map<std::string, std::string>& extra_env = {}) {
  fs::path script = dir / "script.json", transcript = dir / "transcript.jsonl";
  std::ofstream(script) << json(steps).dump();
  auto env = setupapp_test::ChildEnv((dir / "home").string());
  for (const auto& [k, v] : extra_env) env[k] = v;
  env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
  env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
  AppRun r;
  r.ran = setupapp_test::RunProgram(program, {}, env, dir.string());
  std::ifstream in(transcript);
  // Each line is parsed on its own; a missing transcript leaves lines empty, as when no window was
  // ever shown.
  for (std::string line; std::getline(in, line);) r.lines.push_back(json::parse(line));
  return r;
}

std::vector<std::string> Titles(const json& dialog) {
  std::vector<std::string> t;
  for (const json& b : dialog["buttons"]) t.push_back(b["title"]);
  return t;
}

// An unreadable property list or a missing key gives "", which the tests that need a version
// assert against.
std::string BundleVersion() {
  auto info = bundle::InfoPlist::Load(setupapp_test::BundleDir() + "/Contents/Info.plist");
  return info.ok() ? info->String("CFBundleShortVersionString").value_or("") : "";
}

TEST(App, RegisteredFormChecksMenuAndFlowsOfThisBuild) {
  fs::path dir = TestDir("registered");
  Register(dir);
  // The service knows this version and offers no release.
  testing_support::ServiceSim sim(macReleaseHosts());
  testing_support::MacReleaseSim releases(sim);
  // Answers the update-status post with the bundle's own version.
  sim.On("POST", "/device-agent/v1/devices/d/update-status", [](const testing_support::RecordedRequest&) {
    return testing_support::SimResponse::Json(200, json{{"agent_version", BundleVersion()}}.dump());
  });
  // Waits for both check texts, then opens the coding-tool menu (tag 1004), picks the organisation
  // item for the second tool and continues, dismisses its failure, opens background controls
  // (1003) and views Connections. Escape then answers 1001 and ends the loop.
  AppRun r = RunApp(setupapp_test::BundledSetup(), dir,
                    {{{"wait_for", "Could not check available updates. Reopen the app to retry."}, {"timeout", 60}},
                     {{"wait_for", "Agent update check completed."}, {"timeout", 60}},
                     {{"click", "Connect coding tools"}},
                     {{"select", "Organisation model \u2014 OpenCode"}},
                     {{"click", "Continue"}},
                     {{"click", "OK"}},
                     {{"click", "Background controls"}},
                     {{"click", "View Connections"}},
                     {{"key", "escape"}}},
                    sim.ChildEnv());
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  // A wait step that timed out is recorded with found false, so each one must be true.
  for (const json& w : r.Events("wait")) EXPECT_TRUE(w["found"].get<bool>()) << w.dump();
  // One request to each endpoint: the checks run once per window, not once per modal session.
  EXPECT_EQ(sim.RequestsTo("/device-agent/v1/devices/d/update-status").size(), 1u);
  EXPECT_EQ(releases.MetadataFetches().size(), 1u);
  auto alerts = r.Events("alert");
  // In order: the coding-tool menu, the team setup failure and the background controls' result.
  ASSERT_EQ(alerts.size(), 3u);
  // Five items, because this bundle's property list does not turn on the optional keys.
  EXPECT_EQ(alerts[0]["accessory"]["controls"][0]["items"].size(), 5u);
  // Team setup for OpenCode, with no OpenCode installed in the home.
  EXPECT_EQ(alerts[1]["message"], "Team setup did not finish");
  EXPECT_EQ(alerts[1]["informative"], "Install OpenCode before connecting this client.");
  EXPECT_EQ(alerts[2]["message"], "Device registered");
  ASSERT_EQ(r.Events("open_url").size(), 1u);
  EXPECT_EQ(r.Events("open_url")[0]["url"], "https://api.olvenray.example/connections/dedicated-hardware");
  auto panels = r.Events("panel");
  // The form was shown three times: at the start and after each of the two actions that return to
  // the loop.
  ASSERT_EQ(panels.size(), 3u);
  // Cancel is listed last although it was added second, so the order shown is not addButton order;
  // its tag stays 1001.
  EXPECT_EQ(Titles(panels[0]), (std::vector<std::string>{"Refresh device", "Open Connections", "Background controls",
                                                         "Connect coding tools", "Cancel"}));
  // The app never wanted more steps than the script had, and no step failed.
  EXPECT_TRUE(r.Events("script_exhausted").empty());
  EXPECT_TRUE(r.Events("step_error").empty());
}

// After an update: the service confirms the new version and offers a newer
// release, which the owner installs from the main window.
TEST(App, UpdateConfirmedAndTheNextOneInstalled) {
  fs::path dir = TestDir("update");
  Register(dir);
  const std::string version = BundleVersion();
  ASSERT_FALSE(version.empty());
  // A pending-update marker holding the running version gives the first start-up check an update
  // to confirm.
  const fs::path marker = dir / "home/Library/Application Support/olvenray-device-agent/pending-update-version";
  ASSERT_EQ(base::WriteFileAtomic(marker, version, 0644), nullptr);
  testing_support::ServiceSim sim(macReleaseHosts());
  testing_support::MacReleaseSim releases(sim);
  testing_support::ScriptedAnswers status(
      testing_support::SimResponse::Json(200, json{{"agent_version", version}, {"device_state", "ready"}}.dump()));
  status.Queue(testing_support::SimResponse::Json(200, R"({"agent_version":"0.0.1"})"));
  sim.On("POST", "/device-agent/v1/devices/d/update-status",
         [&](const testing_support::RecordedRequest& req) { return status.Next(req); });
  // Package bytes whose signature check names the expected installer signing identity and whose
  // package info says 99.0.0.
  platform::installer::StandinPackage pkg;
  pkg.checkSignature.output = "   Certificate Chain:\n    1. " + installerSigningIdentity() + "\n";
  pkg.files = {{"Agent.pkg/PackageInfo", "<pkg-info version=\"99.0.0\"/>"}};
  const std::string bytes = pkg.Encode();
  // The digest goes into both the metadata and the package path, so the served bytes agree with
  // what the metadata announces.
  const std::string sum = base::Sha256Hex(bytes);
  const std::string path = testing_support::MacReleaseSim::PackagePath("99.0.0", sum);
  // Policy "required" makes line2_ read "Update required", which the first wait step looks for.
  releases.Metadata().SetStanding(testing_support::SimResponse::Json(
      200, testing_support::MacReleaseSim::MetadataJSON("99.0.0", sum, "https://" + macReleaseHosts()[1] + path,
                                                         "required", "Keeps the agent connected.")));
  testing_support::SimResponse package = testing_support::SimResponse::Status(200);
  package.body = bytes;
  releases.Serve(macReleaseHosts()[1], path, package);
  auto env = sim.ChildEnv();
  // TMPDIR points into the test directory, so the staged package can be found and checked at the
  // end.
  env["TMPDIR"] = (dir / "tmp").string();
  fs::create_directories(dir / "tmp");
  const std::string confirmed = "Olvenray confirmed Device Agent " + version + " is connected. Your registration is retained.";
  // Clicking Update Device Agent answers tag 1005, the button the release check added after the
  // five registered-form buttons.
  AppRun r = RunApp(setupapp_test::BundledSetup(), dir,
                    {{{"wait_for", "Latest version: 99.0.0\nStatus: Update required\nKeeps the agent connected."},
                      {"timeout", 60}},
                     {{"wait_for", confirmed}, {"timeout", 60}},
                     {{"click", "Update Device Agent"}},
                     {{"click", "OK"}},
                     {{"key", "escape"}}},
                    env);
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  for (const json& w : r.Events("wait")) EXPECT_TRUE(w["found"].get<bool>()) << w.dump();
  auto panels = r.Events("panel");
  ASSERT_FALSE(panels.empty());
  // The last panel was laid out after the release check changed the message.
  EXPECT_EQ(panels.back()["message"], "Device Agent update available");
  auto alerts = r.Events("alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["message"], "Verified update ready");
  auto opened = r.Events("open_file");
  ASSERT_EQ(opened.size(), 1u);
  const std::string pkgPath = opened[0]["path"];
  // The opened package lies under the staging prefix inside TMPDIR.
  EXPECT_EQ(pkgPath.rfind((dir / "tmp/olvenray-update-").string(), 0), 0u) << pkgPath;
  EXPECT_EQ(fs::path(pkgPath).filename(), "Olvenray-Device-Agent-99.0.0.pkg");
  EXPECT_TRUE(fs::exists(pkgPath));
  // The confirmation removed this version's marker; the update wrote the next.
  auto next = base::ReadFile(marker.string());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "99.0.0");
  EXPECT_EQ(sim.RequestsTo("/device-agent/v1/devices/d/update-status").size(), 2u);
}

// A bundle whose property list turns on both keys: same programs, hard-linked
// into a copy of the layout below dir. Returns the app's program.
std::string KeysOnBundle(const fs::path& dir) {
  // Cleared first, so a leftover bundle from an earlier run cannot make create_hard_link fail on
  // an existing file.
  fs::remove_all(dir);
  fs::path app = dir / "Olvenray Device Agent.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::create_hard_link(setupapp_test::BundledSetup(), app / "Contents/MacOS/OlvenraySetup");
  fs::create_directories(app / "Contents/Frameworks");
  // The window library is linked in too, since a bundle without it opens no windows, as the later
  // test shows.
  fs::create_hard_link(setupapp_test::BundleDir() + "/Contents/Frameworks/" + bundle::kSetupWindowLibrary,
                       app / "Contents/Frameworks" / bundle::kSetupWindowLibrary);
  bundle::InfoPlist info;
  // A version unlike the build's shows that the panel reads this copied property list.
  info.SetString("CFBundleShortVersionString", "7.7.7");
  info.SetBool("OlvenrayPiQualified", true);
  info.SetBool("OlvenrayQualifiedHosts", true);
  EXPECT_EQ(base::WriteFileAtomic((app / "Contents/Info.plist").string(), info.ToXml(), 0644), nullptr);
  return (app / "Contents/MacOS/OlvenraySetup").string();
}

TEST(App, MenuFollowsTheInstalledPropertyList) {
  // Built under the build directory and removed at the end of the test.
  fs::path dir = fs::path(testing_support::BuildDir()) / "test-bundles" / "keys-on";
  const std::string program = KeysOnBundle(dir);
  fs::path work = TestDir("keys-on");
  Register(work);
  // The menu's "Choose model host" creates an intent with the service and
  // opens its approval page.
  testing_support::ServiceSim sim;
  testing_support::HostSetupService hosts(sim);
  // The identifier the simulated service returns for the new intent; the expected approval page is
  // built from it.
  const std::string intent = "3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5c";
  hosts.QueueIntent(intent);
  // Return accepts the menu's selection, Cancel dismisses the host chooser and closing the main
  // panel ends the run.
  AppRun r = RunApp(program, work,
                    {{{"click", "Connect coding tools"}}, {{"select", "Choose model host"}}, {{"key", "return"}},
                     {{"click", "Cancel"}}, {{"close", true}}},
                    sim.ChildEnv());
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  auto panels = r.Events("panel");
  ASSERT_FALSE(panels.empty());
  EXPECT_EQ(panels[0]["informative"].get<std::string>().rfind("Installed version: 7.7.7\n\n", 0), 0u);
  auto alerts = r.Events("alert");
  ASSERT_EQ(alerts.size(), 2u);
  // Eight items: the two keys add three to the base five.
  EXPECT_EQ(alerts[0]["accessory"]["controls"][0]["items"].size(), 8u);
  EXPECT_EQ(alerts[1]["message"], "Choose your model host");
  ASSERT_EQ(r.Events("open_url").size(), 1u);
  EXPECT_EQ(r.Events("open_url")[0]["url"], testing_support::HostSetupService::Page(intent, "authorize"));
  EXPECT_EQ(hosts.Creations().size(), 1u);
  // Only the intent was created, since cancelling the chooser sent no further host actions.
  EXPECT_TRUE(hosts.ActionLog().empty());
  fs::remove_all(dir);
}

// The built app from "Choose model host" to a connected client: a cloud
// return for Claude Code, the installation ready, the code spent and handed
// to Claude Code's team setup, which writes the project's settings and keeps
// the credential in the session's keyring.
TEST(App, AModelHostIsHandedToTheClientsTeamSetup) {
  // Same keys-on layout in another directory, so the two tests never share a bundle.
  fs::path dir = fs::path(testing_support::BuildDir()) / "test-bundles" / "hand-off";
  const std::string program = KeysOnBundle(dir);
  fs::path work = TestDir("hand-off");
  Register(work);
  fs::create_directories(work / "project");
  testing_support::ServiceSim sim;
  testing_support::HostSetupService hosts(sim);
  testing_support::ClientCredentialService credentials(sim);
  testing_support::TeamSetupService team(sim, credentials);
  const std::string intent = "3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5c";
  const std::string grant = "5b1e0c8a-7d3f-4e2a-9c6b-1a2b3c4d5e6f";
  const std::string code = "ol_team_setup_7f3a";
  hosts.QueueIntent(intent);
  using testing_support::HostSetupService;
  // Two status replies in order: first one cloud return and no hosts, then a ready installation
  // once the return is approved.
  hosts.Script("status", {HostSetupService::Reply(
                              {{"state", "authenticated"},
                               {"can_set_demand", false},
                               {"hosts", json::array()},
                               {"cloud_returns", json::array({{{"name", "Team cloud"},
                                                               {"model", "devstral"},
                                                               {"developers", 12},
                                                               {"concurrent_requests", 4},
                                                               {"queue_limit", 8},
                                                               {"handoff_id", "88888888-1111-4222-8333-444444444444"},
                                                               {"offer_id", "aaaaaaaa-1111-4222-8333-444444444444"},
                                                               {"client_id", "claude_code"}}})}}),
                          HostSetupService::Reply({{"installation", "ready"}})});
  hosts.Script("cloud-return", {HostSetupService::Reply({{"state", "approved"}})});
  // The consumed code comes back with its grant, and AcceptCode makes the team service take
  // exactly that code for that client and grant.
  hosts.Script("consume", {HostSetupService::Reply({{"client_id", "claude_code"}, {"code", code}, {"grant_id", grant}})});
  team.AcceptCode(code, "claude_code", "org-coder", grant);
  auto env = sim.ChildEnv();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The credential goes into the session keyring, which needs the test's D-Bus session passed on
  // to the child.
  ASSERT_NE(bus, nullptr) << "the tests run in a D-Bus session with an unlocked keyring";
  env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  AppRun r = RunApp(program, work,
                    {{{"click", "Connect coding tools"}}, {{"select", "Choose model host"}}, {{"key", "return"}},
                     {{"click", "Continue"}}, {{"click", "Connect client"}}, {{"click", "Choose project"}},
                     {{"folder", (work / "project").string()}}, {{"click", "OK"}}, {{"close", true}}},
                    env);
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  std::vector<std::string> messages;
  for (const json& a : r.Events("alert")) messages.push_back(a["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Connect a coding tool", "Choose your model host", "Return to approved cloud capacity",
                                                "Connect your coding client", "Organisation model configured"}));
  // Host actions in order: status, approve the cloud return, status again, then consume the code.
  EXPECT_EQ(hosts.ActionLog(), (std::vector<std::string>{"status", "cloud-return", "status", "consume"}));
  ASSERT_EQ(team.Exchanges().size(), 1u);
  // The team exchange sends only the code.
  EXPECT_EQ(json::parse(team.Exchanges()[0].body), json({{"code", code}}));
  auto settings = base::ReadFile((work / "project/.claude/settings.local.json").string());
  ASSERT_TRUE(settings.ok());
  // The project's settings name the organisation model and pass the team key flag.
  EXPECT_NE(settings->find("org-coder"), std::string::npos);
  EXPECT_NE(settings->find("--team-key"), std::string::npos);
  fs::remove_all(dir);
}

TEST(App, AWindowedStartWithoutADisplayEndsWithOneLine) {
  fs::path dir = TestDir("no-display");
  // ChildEnv sets neither display variable, so every platform choice below must fail the same way.
  auto env = setupapp_test::ChildEnv((dir / "home").string());  // no DISPLAY, no WAYLAND_DISPLAY
  // The empty entry removes QT_QPA_PLATFORM; the others cover both display systems and an unknown
  // plugin name.
  for (const std::string platform : {"", "xcb", "wayland", "no-such-platform"}) {
    if (platform.empty()) {
      env.erase("QT_QPA_PLATFORM");  // the desktop's default
    } else {
      env["QT_QPA_PLATFORM"] = platform;
    }
    auto r = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {}, env, dir.string());
    // Each start fails with status 1, nothing on stdout and exactly the one stderr line.
    EXPECT_EQ(r.status, 1) << platform;
    EXPECT_EQ(r.out, "") << platform;
    EXPECT_EQ(r.err, "OlvenraySetup: no display is available; open Olvenray Device Agent in a desktop session.\n")
        << platform;
  }
}

// The windows live in a library of the bundle; a bundle without it says so
// in one line instead of opening anything.
TEST(App, AWindowedStartWithoutTheWindowLibrarySaysSo) {
  // The copy has the program and the property list but no Frameworks directory.
  fs::path dir = fs::path(testing_support::BuildDir()) / "test-bundles" / "no-window";
  fs::remove_all(dir);
  fs::path app = dir / "Olvenray Device Agent.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::create_hard_link(setupapp_test::BundledSetup(), app / "Contents/MacOS/OlvenraySetup");
  fs::copy_file(setupapp_test::BundleDir() + "/Contents/Info.plist", app / "Contents/Info.plist");
  fs::path work = TestDir("no-window");
  AppRun r = RunApp((app / "Contents/MacOS/OlvenraySetup").string(), work, {{{"key", "return"}}});
  EXPECT_EQ(r.ran.status, 1);
  EXPECT_EQ(r.ran.out, "");
  const std::string library = (app / "Contents/Frameworks" / bundle::kSetupWindowLibrary).string();
  // The message names the library path and gives the loader's reason in parentheses; that reason
  // varies, so only the start and end are matched.
  EXPECT_EQ(r.ran.err.rfind("OlvenraySetup: the app's windows cannot be loaded from " + library + " (", 0), 0u)
      << r.ran.err;
  EXPECT_NE(r.ran.err.find("). Reinstall Olvenray Device Agent.\n"), std::string::npos) << r.ran.err;
  // The whole error stays on one line.
  EXPECT_EQ(std::count(r.ran.err.begin(), r.ran.err.end(), '\n'), 1) << r.ran.err;
  // An empty transcript shows the scripted backend was never reached.
  EXPECT_TRUE(r.lines.empty()) << "no window was shown";
  fs::remove_all(dir);
}

// Outside a bundle there is no version and no device agent beside the app.
TEST(App, OutsideABundleTheVersionIsUnknownAndSetupCannotLaunch) {
  fs::path dir = TestDir("loose");
  // The program straight from the build directory has no bundle around it. The first return
  // submits the typed code with the prefilled device name, and the second dismisses the launch
  // failure.
  AppRun r = RunApp(testing_support::BuildDir() + "/setup-app/OlvenraySetup", dir,
                    {{{"type", "ABC-123"}, {"field", "Device claim code"}}, {{"key", "return"}}, {{"key", "return"}}});
  // Status 0 although setup could not launch: once enrolment has run, the app ends.
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  // One panel, because the loop returned after the submit and never showed the form again.
  ASSERT_EQ(r.Events("panel").size(), 1u);
  EXPECT_EQ(r.Events("panel")[0]["informative"].get<std::string>().rfind("Installed version: Unknown\n\n", 0), 0u);
  auto alerts = r.Events("alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["message"], "Could not launch device setup");
  EXPECT_EQ(alerts[0]["informative"], "Reinstall the signed Olvenray Device Agent package, then try again.");
  EXPECT_TRUE(r.Events("script_exhausted").empty());
}

}  // namespace
}  // namespace setupapp
