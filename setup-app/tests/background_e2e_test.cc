// The background agent switched on and off for real: the app's LaunchAgent
// goes through this build's launchctl, which starts and stops the service
// program. The bundle here carries a stand-in service that keeps the status
// record as the service does, without a device API to talk to.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "platform/launchctl/launchctl.h"
#include "product/product.h"
#include "setup-app/background_agent.h"
#include "testing/run_program.h"

namespace setupapp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the built service program that MakeBundle copies into each test bundle as its device
// agent.
std::string FakeService() {
  return testing_support::BuildDir() + "/testing/fake-device-service/bin/olvenray-device-agent";
}

// Judges a process from /proc/<pid>/stat. The state letter sits two characters after the last ')',
// since the command name may itself hold ')'. For "812 (agent) S 1 ..." it reads 'S'. A missing
// file or a zombie ('Z') counts as not alive, so a service that has ended but is not yet reaped
// reads as gone.
bool Alive(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class BackgroundE2E : public ::testing::Test {
 protected:
  // Each test gets its own directory under the build tree, named after the test and emptied first
  // so leftovers of an earlier run cannot be read. A saved registration with owner-only
  // permissions is written before the app starts. plist_ and target_ are where this user's
  // LaunchAgent file and launchd service are expected.
  void SetUp() override {
    dir_ = fs::path(testing_support::BuildDir()) / "test-bundles" /
           ("background-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    home_ = dir_ / "home";
    fs::create_directories(home_);
    state_ = (home_ / "Library/Application Support/olvenray-device-agent/state.json").string();
    fs::create_directories(fs::path(state_).parent_path());
    ASSERT_EQ(base::WriteFileAtomic(state_, R"({"device_id":"d","agent_token":"t"})", 0600), nullptr);
    plist_ = (home_ / "Library/LaunchAgents/com.olvenray.device-agent.plist").string();
    target_ = "gui/" + std::to_string(::getuid()) + "/com.olvenray.device-agent";
  }
  // The bootout status is ignored, since a test that never enabled the agent leaves nothing to
  // boot out.
  void TearDown() override {
    Launchctl({"bootout", target_});  // never leave a service running
    fs::remove_all(dir_);
  }

  // A bundle whose device agent is the stand-in service.
  std::string MakeBundle() {
    // The setup program and window library are hard-linked from the built bundle, while the
    // service is copied. agent_ records where the service lands, which the property list must name
    // as its program.
    fs::path app = dir_ / "Olvenray Device Agent.app";
    fs::create_directories(app / "Contents/MacOS");
    fs::create_hard_link(setupapp_test::BundledSetup(), app / "Contents/MacOS/OlvenraySetup");
    fs::create_directories(app / "Contents/Frameworks");
    fs::create_hard_link(setupapp_test::BundleDir() + "/Contents/Frameworks/" + bundle::kSetupWindowLibrary,
                         app / "Contents/Frameworks" / bundle::kSetupWindowLibrary);
    fs::copy_file(FakeService(), app / "Contents/MacOS/olvenray-device-agent");
    bundle::InfoPlist info;
    info.SetString("CFBundleShortVersionString", "2.0.23");
    EXPECT_EQ(base::WriteFileAtomic((app / "Contents/Info.plist").string(), info.ToXml(), 0644), nullptr);
    agent_ = (app / "Contents/MacOS/olvenray-device-agent").string();
    return (app / "Contents/MacOS/OlvenraySetup").string();
  }

  // Runs this build's launchctl with the test's home directory and returns only its exit status,
  // which tests compare with platform::launchd status constants.
  int Launchctl(const std::vector<std::string>& args) {
    auto env = setupapp_test::ChildEnv(home_.string());
    return setupapp_test::RunProgram(platform::launchd::LaunchctlPath(), args, env, dir_.string()).status;
  }

  // The app's dialogs (alerts with their texts, and the answers).
  std::vector<std::string> RunApp(const std::string& app, const std::vector<json>& steps) {
    // The transcript is removed first so a run that writes none cannot be judged by the previous
    // run's lines. ran_ and took_ keep the exit result and wall time for the stop deadline. Each
    // alert becomes "message\ninformative". A script running out or a failing step is kept as raw
    // JSON so it breaks the expected list visibly.
    fs::path script = dir_ / "script.json", transcript = dir_ / "transcript.jsonl";
    fs::remove(transcript);
    std::ofstream(script) << json(steps).dump();
    auto env = setupapp_test::ChildEnv(home_.string());
    env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
    env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
    auto start = std::chrono::steady_clock::now();
    ran_ = setupapp_test::RunProgram(app, {}, env, dir_.string());
    took_ = std::chrono::steady_clock::now() - start;
    std::vector<std::string> shown;
    std::ifstream in(transcript);
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line);
      if (l["event"] == "alert") shown.push_back(l["message"].get<std::string>() + "\n" + l["informative"].get<std::string>());
      if (l["event"] == "script_exhausted" || l["event"] == "step_error") shown.push_back(l.dump());
    }
    return shown;
  }

  // One parsed JSON object per line the service appended; an absent file gives an empty list.
  std::vector<json> Journal() {
    std::vector<json> lines;
    std::ifstream in(home_ / "fake-device-service.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<json> JournalOf(size_t n) {
    // Polls every 10 ms for up to 6000 tries, about 60 s, until at least n lines exist. It then
    // returns whatever is there, so the caller's size check reports a shortfall instead of
    // hanging.
    for (int i = 0; i < 6000 && Journal().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return Journal();
  }
  std::string StatusWord() {
    // Reads the "status" field of the record kept at product::StatusPath beside the state file, or
    // "(none)" when no record exists yet.
    auto text = base::ReadFile(product::StatusPath(state_));
    if (!text.ok()) return "(none)";
    return json::parse(*text)["status"];
  }

  fs::path dir_, home_;
  std::string state_, plist_, target_, agent_;
  setupapp_test::Ran ran_;
  std::chrono::steady_clock::duration took_{};
};

// Opening lines of the background controls alert; the tests append a sentence that depends on the
// service's current status.
const char* const kIntro =
    "Device registered\nEnable the background agent to keep this Mac connected while you are signed in. It waits "
    "for an approved deployment plan before starting a model.\n\n";

TEST_F(BackgroundE2E, EnableStartsTheServiceAndStopEndsItAndRemovesTheAgent) {
  const std::string app = MakeBundle();
  // Script for one visit: open the background controls, press the chosen button, answer the next
  // alert with return, then leave with escape.
  auto steps = [&](const std::string& click) {
    return std::vector<json>{{{"click", "Background controls"}}, {{"click", click}}, {{"key", "return"}},
                             {{"key", "escape"}}};
  };

  // Enable: the property list is written and the service runs from it.
  auto shown = RunApp(app, steps("Enable background agent"));
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  EXPECT_EQ(shown, (std::vector<std::string>{
                       std::string(kIntro) +
                           "Wake the model host and check its Agent. Your client authorization is unchanged.",
                       "Background agent enabled\nCheck Connections for capability results and your deployment "
                       "plan. Enabling the agent does not approve a model."}));
  auto plist = bundle::InfoPlist::Load(plist_);
  ASSERT_TRUE(plist.ok());
  // The property list must start the bundled service with --device-service and be readable only by
  // its owner (mode 0600 once masked with 07777).
  EXPECT_EQ(plist->StringArray("ProgramArguments"), (std::vector<std::string>{agent_, "--device-service"}));
  struct stat st;
  ASSERT_EQ(::stat(plist_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first journal line carries the service's pid, so the later steps can follow that same
  // process.
  auto journal = JournalOf(1);
  ASSERT_EQ(journal.size(), 1u);
  const int pid = journal[0]["pid"];
  EXPECT_TRUE(Alive(pid));
  // Waits up to about 60 s for the service to record that it waits for an approved plan.
  for (int i = 0; i < 6000 && StatusWord() != "waiting_for_approved_plan"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(StatusWord(), "waiting_for_approved_plan");

  // Enabling again leaves the running service as it is.
  shown = RunApp(app, steps("Enable background agent"));
  // A second enable must not start another process: after 200 ms the journal still has one line
  // and the first pid still lives.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::string(kIntro) + "The Agent is waiting for the approved model configuration.");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_TRUE(Alive(pid));

  // Stop: the service ends well within its exit time-out, and the agent is gone.
  shown = RunApp(app, steps("Stop background agent"));
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "Background agent stopped\nYour registration is retained. Reopen this app to enable the agent "
                      "again.");
  // Stopping must return within 30 s, end the pid, remove the property list and leave launchd
  // without the service. The service's second journal line is its stop.
  EXPECT_LT(took_, 30s);
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_EQ(Launchctl({"print", target_}), platform::launchd::kStatusNoSuchService);
  journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["event"], "stopped");

  // Its last word shows while fresh; stopping again still succeeds.
  shown = RunApp(app, steps("Stop background agent"));
  // The intro now names the stopped status left in the record, while the result alert matches the
  // first stop.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::string(kIntro) +
                          "The background Agent is stopped. Enable it to resume with the existing device registration.");
  EXPECT_EQ(shown[1].substr(0, shown[1].find('\n')), "Background agent stopped");
}

TEST_F(BackgroundE2E, AnAgentPropertyListThatIsNotOneIsReplaced) {
  const std::string app = MakeBundle();
  // The agent's property list path is filled with text that is not a property list before the app
  // enables the agent.
  fs::create_directories(fs::path(plist_).parent_path());
  ASSERT_EQ(base::WriteFileAtomic(plist_, "not a property list", 0644), nullptr);
  // launchd cannot load what is there now.
  EXPECT_EQ(Launchctl({"bootstrap", "gui/" + std::to_string(::getuid()), plist_}), platform::launchd::kStatusIOError);
  auto shown = RunApp(app, {{{"click", "Background controls"}}, {{"click", "Enable background agent"}},
                            {{"key", "return"}}, {{"key", "escape"}}});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].substr(0, shown[1].find('\n')), "Background agent enabled");
  // Enabling still ends with exactly one service start, so the unusable file did not block it.
  EXPECT_EQ(JournalOf(1).size(), 1u);
}

// The restart after an update (with -k) replaces a running service; a plain
// enable leaves it.
TEST_F(BackgroundE2E, RestartReplacesTheRunningService) {
  MakeBundle();
  ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);  // this build's launchctl keeps its state there
  // backgroundAgent calls this factory, and its runner calls launchctl inside this process. That
  // is why HOME is changed for the whole test process instead of a child environment.
  auto agent = [&]() -> base::Result<LaunchAgent> {
    return LaunchAgent{plist_, ::getuid(), agent_,
                       [](const std::vector<std::string>& args) { return launchctl(args); }};
  };
  ASSERT_EQ(backgroundAgent(agent, true), nullptr);
  auto journal = JournalOf(1);
  ASSERT_EQ(journal.size(), 1u);
  const int first = journal[0]["pid"];
  // The third argument asks for the restart. The journal must then hold the first start, that
  // process's stop with its pid and arguments, and a new start with a different pid.
  ASSERT_EQ(backgroundAgent(agent, true, true), nullptr);
  journal = JournalOf(3);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1], json({{"event", "stopped"}, {"pid", first}, {"args", {"--device-service"}}}));
  const int second = journal[2]["pid"];
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(second));
  // Disabling ends the second process and removes the property list.
  ASSERT_EQ(backgroundAgent(agent, false), nullptr);
  EXPECT_FALSE(Alive(second));
  EXPECT_FALSE(fs::exists(plist_));
}

}  // namespace
}  // namespace setupapp
