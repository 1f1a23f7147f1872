// The LaunchAgent: its property list, the launchctl commands for each state,
// the lock that orders a stop against the restart after an update, and the
// background controls dialog.
#include "setup-app/background_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "platform/bundle/bundle.h"
#include "platform/window/scripted_backend.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using Args = std::vector<std::string>;

// Returns only the permission bits (mask 07777), so a file written as 0600 compares equal to 0600u
// whatever its type; a failed stat is reported as a nonfatal expectation naming the path.
mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets its own empty directory under the gtest temp dir, with leftovers from an earlier
// run removed first, so no property list from a previous run is found at the path.
fs::path TestDir(const std::string& name) {
  fs::path dir = fs::path(testing::TempDir()) / ("background-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A launchctl that answers from a list and records what it was asked.
struct RecordingRunner {
  // Every argument vector the agent passed to launchctl, in call order.
  std::vector<Args> calls;
  // Consumed front first, one per call; once empty, a call gets an error, so an extra launchctl
  // call the case did not script shows up as a failure.
  std::vector<base::Result<int>> answers;
  // The returned runner captures this, so the RecordingRunner must outlive every LaunchAgent built
  // from it.
  LaunchctlRunner runner() {
    return [this](const Args& args) -> base::Result<int> {
      calls.push_back(args);
      if (answers.empty()) return base::NewError("no answer scripted");
      base::Result<int> a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

// Checks the exact key order and values of the written property list, and how the domain and
// service target are formed: guiDomain(501) gives "gui/501", and serviceTarget appends the label
// after a slash.
TEST(LaunchAgent, PropertyListBytes) {
  const std::string agent = "/Applications/Olvenray Device Agent.app/Contents/MacOS/olvenray-device-agent";
  const std::string xml = launchAgentPropertyList(agent);
  // rfind with position 0 only matches at the start, so this checks that the text begins with the
  // XML declaration.
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
  auto p = bundle::InfoPlist::Parse(xml);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Keys(), (Args{"Label", "ProgramArguments", "RunAtLoad", "KeepAlive", "ProcessType", "ExitTimeOut"}));
  EXPECT_EQ(p->String("Label"), "com.olvenray.device-agent");
  EXPECT_EQ(p->StringArray("ProgramArguments"), (Args{agent, "--device-service"}));
  EXPECT_EQ(p->Bool("RunAtLoad"), true);
  EXPECT_EQ(p->Bool("KeepAlive"), false);
  EXPECT_EQ(p->String("ProcessType"), "Background");
  EXPECT_EQ(p->Integer("ExitTimeOut"), 30);
  EXPECT_EQ(guiDomain(501), "gui/501");
  EXPECT_EQ(serviceTarget("gui/501"), "gui/501/com.olvenray.device-agent");
}

// Each case scripts launchctl's answers and states the commands expected, the error kind and
// whether the property list exists afterwards; for example, print answering 113 leads to bootstrap
// with the plist path, while print answering 0 leads to kickstart, or to kickstart -k when restart
// is set.
TEST(LaunchAgent, CommandsAndStatusesForEachState) {
  const uid_t uid = 501;
  const std::string domain = "gui/501", target = "gui/501/com.olvenray.device-agent";
  const base::Error cannot_run = base::NewError("could not run launchctl: no such file");
  struct Case {
    const char* name;
    bool enable, restart;
    bool plist_before;
    std::vector<base::Result<int>> answers;
    std::function<Args(const std::string& plist)> calls;  // flattened, one command per entry joined by '|'
    std::optional<int> background_code;  // the "OlvenrayBackground" code of the failure
    bool other_failure;
    bool plist_after;
  } cases[] = {
      {"enable, not loaded", true, false, false, {113, 0},
       [&](const std::string& p) { return Args{"print " + target, "bootstrap " + domain + " " + p}; },
       std::nullopt, false, true},
      {"enable, loaded", true, false, true, {0, 0},
       [&](const std::string&) { return Args{"print " + target, "kickstart " + target}; }, std::nullopt, false, true},
      {"restart, loaded", true, true, true, {0, 0},
       [&](const std::string&) { return Args{"print " + target, "kickstart -k " + target}; }, std::nullopt, false,
       true},
      {"restart, not loaded", true, true, false, {113, 0},
       [&](const std::string& p) { return Args{"print " + target, "bootstrap " + domain + " " + p}; },
       std::nullopt, false, true},
      {"enable, bootstrap refused", true, false, false, {113, 5},
       [&](const std::string& p) { return Args{"print " + target, "bootstrap " + domain + " " + p}; }, 5, false,
       true},
      {"enable, kickstart refused", true, false, true, {0, 113},
       [&](const std::string&) { return Args{"print " + target, "kickstart " + target}; }, 113, false, true},
      {"enable, launchctl cannot run", true, false, false, {cannot_run},
       [&](const std::string&) { return Args{"print " + target}; }, std::nullopt, true, true},
      {"stop, loaded", false, false, true, {0}, [&](const std::string&) { return Args{"bootout " + target}; },
       std::nullopt, false, false},
      {"stop, nothing loaded", false, false, true, {3},
       [&](const std::string&) { return Args{"bootout " + target}; }, std::nullopt, false, false},
      {"stop, no property list", false, false, false, {3},
       [&](const std::string&) { return Args{"bootout " + target}; }, std::nullopt, false, false},
      {"stop refused", false, false, true, {5}, [&](const std::string&) { return Args{"bootout " + target}; }, 5,
       false, true},
      {"stop, launchctl cannot run", false, false, true, {cannot_run},
       [&](const std::string&) { return Args{"bootout " + target}; }, std::nullopt, true, true},
  };
  // The counter gives each case a directory of its own, so a file left by one case cannot affect
  // the next.
  int n = 0;
  for (const Case& c : cases) {
    fs::path dir = TestDir("commands-" + std::to_string(n++));
    const std::string plist = (dir / "home/Library/LaunchAgents/com.olvenray.device-agent.plist").string();
    // Seeds a stale 0644 file so the enable cases show it is rewritten, not kept.
    if (c.plist_before) {
      fs::create_directories(fs::path(plist).parent_path());
      ASSERT_EQ(base::WriteFileAtomic(plist, "an older property list", 0644), nullptr);
    }
    // Traced: in "enable, bootstrap refused" the answers 113 then 5 give print, then bootstrap,
    // then an error carrying code 5, and the plist stays written; in the "cannot run" cases only
    // one command is tried and the error carries no code.
    RecordingRunner runner;
    runner.answers = c.answers;
    // Fields are the plist path, the uid, the agent executable path and the launchctl runner; the
    // factory below hands backgroundAgent this agent.
    LaunchAgent agent{plist, uid, "/bundle/Contents/MacOS/olvenray-device-agent", runner.runner()};
    base::Error err = backgroundAgent([&] { return base::Result<LaunchAgent>(agent); }, c.enable, c.restart);
    Args calls;
    // Joins each recorded argument vector with single spaces, so ["print", target] compares
    // against "print " + target.
    for (const Args& a : runner.calls) {
      std::string line;
      for (const std::string& w : a) line += (line.empty() ? "" : " ") + w;
      calls.push_back(line);
    }
    EXPECT_EQ(calls, c.calls(plist)) << c.name;
    // backgroundErrorCode only yields a code for errors made by backgroundError, so launchctl's
    // refusal status surfaces here and a runner failure does not.
    EXPECT_EQ(backgroundErrorCode(err), c.background_code) << c.name << ": " << base::Text(err);
    // Any error without a background code counts as another failure, such as launchctl failing to
    // run.
    EXPECT_EQ(err != nullptr && !backgroundErrorCode(err), c.other_failure) << c.name << ": " << base::Text(err);
    // Stops remove the file after bootout answers 0 or 3 but keep it after 5 or a runner failure;
    // enables leave it in place even when launchctl fails.
    EXPECT_EQ(fs::exists(plist), c.plist_after) << c.name;
    // Every enable case, with or without an older file and whatever launchctl answered, ends with
    // the exact expected bytes at mode 0600.
    if (c.enable) {
      // Rewritten whatever it was, private, and naming this bundle's agent.
      EXPECT_EQ(Mode(plist), 0600u) << c.name;
      EXPECT_EQ(*base::ReadFile(plist), launchAgentPropertyList(agent.agentPath)) << c.name;
    }
  }
  EXPECT_EQ(base::Text(backgroundError(5)), "The operation couldn\u2019t be completed. (OlvenrayBackground error 5.)");
  // A plain error carries no background code.
  EXPECT_EQ(backgroundErrorCode(base::NewError("other")), std::nullopt);
}

TEST(LaunchAgent, WhatSitsAtThePropertyListPathIsReplacedOrReported) {
  fs::path dir = TestDir("path");
  const std::string plist = (dir / "LaunchAgents/com.olvenray.device-agent.plist").string();
  fs::create_directories(fs::path(plist).parent_path());
  // Not a property list: replaced by the one written.
  ASSERT_EQ(base::WriteFileAtomic(plist, std::string("\0\1binary", 8), 0644), nullptr);
  RecordingRunner runner;
  // Print answers 113, then bootstrap 0.
  runner.answers = {113, 0};
  LaunchAgent agent{plist, 501, "/a/olvenray-device-agent", runner.runner()};
  auto get = [&] { return base::Result<LaunchAgent>(agent); };
  EXPECT_EQ(backgroundAgent(get, true), nullptr);
  // Load succeeding shows the binary bytes were replaced by a readable property list.
  EXPECT_TRUE(bundle::InfoPlist::Load(plist).ok());
  // A folder in its place: nothing can be written, and launchctl is not asked.
  fs::remove(plist);
  // A non-empty folder at the plist path makes both the write and the later removal fail.
  fs::create_directories(fs::path(plist) / "inside");
  // Clears earlier calls so the check below sees only this attempt.
  runner.calls.clear();
  base::Error err = backgroundAgent(get, true);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(backgroundErrorCode(err), std::nullopt);
  // The write happens before any launchctl command, so a failed write stops the enable before
  // launchctl is run.
  EXPECT_TRUE(runner.calls.empty());
  runner.answers = {0};
  err = backgroundAgent(get, false);
  EXPECT_NE(err, nullptr);  // unloaded, but the folder cannot be deleted as a file
  // Bootout runs once, before the removal that fails; the failure triggers no further launchctl
  // call.
  EXPECT_EQ(runner.calls.size(), 1u);
}

// An XML property list cannot carry most control characters, so an agent
// path with one would be written into a file launchd cannot read.
TEST(LaunchAgent, AnAgentPathWithAControlCharacterIsRefused) {
  fs::path dir = TestDir("control");
  const std::string plist = (dir / "LaunchAgents/com.olvenray.device-agent.plist").string();
  fs::create_directories(fs::path(plist).parent_path());
  ASSERT_EQ(base::WriteFileAtomic(plist, "the property list before", 0600), nullptr);
  // Covers newline, carriage return, tab, two other C0 characters and DEL.
  for (char c : {'\n', '\r', '\t', '\x01', '\x1b', '\x7f'}) {
    const std::string path = std::string("/Apps/Olv") + c + "Agent.app/Contents/MacOS/olvenray-device-agent";
    // Labels any failure in this iteration with the quoted path under test.
    SCOPED_TRACE(base::Quote(path));
    RecordingRunner runner;
    runner.answers = {113, 0};
    LaunchAgent agent{plist, 501, path, runner.runner()};
    base::Error err = backgroundAgent([&] { return base::Result<LaunchAgent>(agent); }, true);
    // The error quotes the offending path in full.
    EXPECT_EQ(base::Text(err), "cannot write the LaunchAgent: the device agent's path " + base::Quote(path) +
                                   " holds a control character");
    // The path is checked before launchctl is run and before the file is touched, so the previous
    // contents survive unchanged.
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_EQ(*base::ReadFile(plist), "the property list before");
  }
  // What XML escapes is written, and read back as it was.
  const std::string marked = "/Apps/A & <B> \"caf\u00e9\"/Contents/MacOS/olvenray-device-agent";
  RecordingRunner runner;
  runner.answers = {113, 0};
  LaunchAgent agent{plist, 501, marked, runner.runner()};
  // Print 113, bootstrap 0: the enable succeeds with the escaped path.
  EXPECT_EQ(backgroundAgent([&] { return base::Result<LaunchAgent>(agent); }, true), nullptr);
  auto written = bundle::InfoPlist::Load(plist);
  ASSERT_TRUE(written.ok()) << base::Text(written.error());
  // Reading back yields the path unchanged, so escaping round-trips.
  EXPECT_EQ(written->StringArray("ProgramArguments"), (Args{marked, "--device-service"}));
}

// One process-wide flag: every test of it runs in a process of its own.
TEST(LaunchAgentLock, AStopClearsTheRestartFlagForGood) {
  fs::path dir = TestDir("flag");
  RecordingRunner runner;
  LaunchAgent agent{(dir / "a.plist").string(), 501, "/a/agent", runner.runner()};
  auto get = [&] { return base::Result<LaunchAgent>(agent); };
  // Before any stop in this process, the restart is allowed.
  EXPECT_TRUE(startupRestartAllowed());
  runner.answers = {113, 0};
  EXPECT_EQ(backgroundAgent(get, true), nullptr);
  runner.answers = {0, 0};
  // Neither enabling nor restarting clears the flag.
  EXPECT_EQ(backgroundAgent(get, true, true), nullptr);
  EXPECT_TRUE(startupRestartAllowed());
  // A stop that fails still counts as the owner's stop.
  runner.answers = {base::NewError("cannot run")};
  EXPECT_NE(backgroundAgent(get, false), nullptr);
  // Cleared even though bootout never ran.
  EXPECT_FALSE(startupRestartAllowed());
  runner.answers = {113, 0};
  EXPECT_EQ(backgroundAgent(get, true), nullptr);  // the owner may enable again...
  EXPECT_FALSE(startupRestartAllowed());           // ...but the flag never comes back

  // The restart after an update: under the lock, only while allowed.
  runner.calls.clear();
  // Mirrors the post-update restart: the flag check and the restart run under one lock hold, so a
  // stop cannot land between them.
  std::thread update([&] {
    std::lock_guard<std::recursive_mutex> lock(serviceMutationLock());
    // The result is discarded; what matters is whether launchctl was asked at all.
    if (startupRestartAllowed()) (void)backgroundAgent(get, true, true);
  });
  update.join();
  // No commands at all: the cleared flag skipped the restart.
  EXPECT_TRUE(runner.calls.empty());
}

TEST(LaunchAgentLock, ChangesWaitForTheHolderAndNestOnItsThread) {
  fs::path dir = TestDir("lock");
  std::atomic<int> ran{0};
  // The counter is atomic because the stop below calls the runner from another thread.
  LaunchctlRunner run = [&](const Args&) -> base::Result<int> {
    ++ran;
    return 0;
  };
  LaunchAgent agent{(dir / "a.plist").string(), 501, "/a/agent", run};
  auto get = [&] { return base::Result<LaunchAgent>(agent); };
  {
    // Recursive: the restart path calls in while holding it.
    std::lock_guard<std::recursive_mutex> lock(serviceMutationLock());
    // Taking the lock again on the same thread does not deadlock; the restart runs print and
    // kickstart, two calls.
    EXPECT_EQ(backgroundAgent(get, true, true), nullptr);
    EXPECT_EQ(ran, 2);
  }
  // held signals that the holder owns the lock; release lets it go.
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> lock(serviceMutationLock());
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is held, so the stop cannot take it first.
  held.get_future().wait();
  // The stop runs on its own thread and must block on the lock.
  auto stop = std::async(std::launch::async, [&] { return backgroundAgent(get, false); });
  // Still waiting after 200ms shows the stop is blocked; this check is timing-based.
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(ran, 2);  // launchctl not run while another change holds the lock
  release.set_value();
  holder.join();
  // Once released, the stop completes and succeeds with one bootout, bringing the count to three.
  EXPECT_EQ(stop.get(), nullptr);
  EXPECT_EQ(ran, 3);
}

// Runs the real launchctl for a label this test never loads, pinning the statuses the scripted
// cases use: 113 from print and 3 from bootout.
TEST(LaunchAgent, LaunchctlOfThisBuildAnswersWithItsStatus) {
  fs::path dir = TestDir("real-launchctl");
  // HOME points at the fresh temp directory while launchctl runs.
  ASSERT_EQ(::setenv("HOME", dir.c_str(), 1), 0);
  auto st = launchctl({"print", serviceTarget(guiDomain(::getuid()))});
  ASSERT_TRUE(st.ok()) << base::Text(st.error());
  EXPECT_EQ(*st, 113);
  st = launchctl({"bootout", serviceTarget(guiDomain(::getuid()))});
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, 3);
}

// ---- The dialog.

struct Dialog {
  // Plays the scripted clicks and keys and records a transcript of alerts and opened URLs.
  std::shared_ptr<window::ScriptedBackend> backend;
  ConnectedActions actions;
  // Enable flags, one entry per backgroundAgent call the dialog made.
  std::vector<bool> calls;  // enable flags passed to backgroundAgent
  // Returned by every backgroundAgent call; left null, each call succeeds.
  base::Error answer;

  Dialog(const std::string& name, std::vector<json> steps, const std::optional<std::string>& status) {
    fs::path dir = TestDir("dialog-" + name);
    backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    actions.statusPath = (dir / "state.json.status").string();
    // Without a status, no file is written, which exercises the missing-status line.
    if (status) {
      EXPECT_EQ(base::WriteFileAtomic(actions.statusPath, *status, 0600), nullptr);
    }
    actions.statusURL = "https://api.olvenray.example/connections/dedicated-hardware";
    // Captures this, so the Dialog must stay where it was constructed while the actions are used.
    actions.backgroundAgent = [this](bool enable) {
      calls.push_back(enable);
      return answer;
    };
  }
  // Alert events from the transcript, in the order shown.
  std::vector<json> Alerts() const {
    std::vector<json> out;
    for (const json& l : backend->Transcript())
      if (l["event"] == "alert") out.push_back(l);
    return out;
  }
};

// Every first alert's informative text begins with this, followed by a line chosen from the
// status.
const char* const kIntro =
    "Enable the background agent to keep this Mac connected while you are signed in. It waits for an approved "
    "deployment plan before starting a model.\n\n";

// A status record stamped with the current time in RFC 3339.
std::string FreshRecord(const std::string& word) {
  return R"({"status":")" + word + R"(","updated_at":")" + base::FormatRFC3339(std::chrono::system_clock::now()) +
         R"("})";
}

// Both the missing status file and the 4096-byte unparsable one give the same fallback line, and a
// failed change gives the same result alert for enable and stop.
TEST(ConnectedActions, StatusLineButtonsAndOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    const char* click;
    bool fails;
    std::vector<bool> calls;
    const char* line;
    const char* result_message;  // "" for no result alert
    const char* result_text;
  } cases[] = {
      {"enable", FreshRecord("stopped"), "Enable background agent", false, {true},
       "The background Agent is stopped. Enable it to resume with the existing device registration.",
       "Background agent enabled",
       "Check Connections for capability results and your deployment plan. Enabling the agent does not approve a "
       "model."},
      {"stop", FreshRecord("serving"), "Stop background agent", false, {false},
       "The approved model host is ready for new requests.", "Background agent stopped",
       "Your registration is retained. Reopen this app to enable the agent again."},
      {"enable fails", std::nullopt, "Enable background agent", true, {true},
       "Wake the model host and check its Agent. Your client authorization is unchanged.",
       "Background setup could not finish",
       "Reopen the app and try again. Your device registration has been retained."},
      {"stop fails", std::string(4096, 'x'), "Stop background agent", true, {false},
       "Wake the model host and check its Agent. Your client authorization is unchanged.",
       "Background setup could not finish",
       "Reopen the app and try again. Your device registration has been retained."},
      {"connections", FreshRecord("waiting_for_approved_plan"), "View Connections", false, {},
       "The Agent is waiting for the approved model configuration.", "", ""},
  };
  for (const Case& c : cases) {
    // Steps: click the named button in the first alert, then press return to dismiss the result
    // alert when one appears.
    Dialog d(c.name, {{{"click", c.click}}, {{"key", "return"}}}, c.status);
    // Makes the action return a background error with code 5.
    if (c.fails) d.answer = backgroundError(5);
    showConnectedActions(*d.backend, d.actions);
    // Runs the scripted steps through the backend.
    d.backend->Spin(1ms);
    EXPECT_EQ(d.calls, c.calls) << c.name;
    auto alerts = d.Alerts();
    // A result alert follows only the enable and stop buttons; View Connections shows none.
    ASSERT_EQ(alerts.size(), *c.result_message ? 2u : 1u) << c.name;
    EXPECT_EQ(alerts[0]["message"], "Device registered");
    EXPECT_EQ(alerts[0]["informative"], std::string(kIntro) + c.line) << c.name;
    // Return is bound only to Enable; the tags run 1000 to 1002 in button order.
    EXPECT_EQ(alerts[0]["buttons"], json::parse(R"([{"title":"Enable background agent","tag":1000,"key":"\r"},
      {"title":"View Connections","tag":1001,"key":""},{"title":"Stop background agent","tag":1002,"key":""}])"));
    if (*c.result_message) {
      EXPECT_EQ(alerts[1]["message"], c.result_message) << c.name;
      EXPECT_EQ(alerts[1]["informative"], c.result_text) << c.name;
      // The result alert has a single button.
      EXPECT_EQ(alerts[1]["buttons"].size(), 1u);
    }
    // Only View Connections opens the status URL; the other buttons open nothing.
    std::vector<std::string> opened;
    for (const json& l : d.backend->Transcript())
      if (l["event"] == "open_url") opened.push_back(l["url"]);
    EXPECT_EQ(opened, std::string(c.click) == "View Connections" ? std::vector<std::string>{d.actions.statusURL}
                                                                    : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace setupapp
