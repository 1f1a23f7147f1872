// Pi's connection, answered by script against the simulated service, with a
// stand-in pi in a temporary home folder and the workflow step given by each
// test.
#include "setup-app/clients/pi/pi_connection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/service.h"
#include "platform/keychain/memory_store.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/pi/pi_configuration.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/uuid.h"
#include "testing/client_setup.h"
#include "testing/pi_gateway.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::ClientSetupService;
using testing_support::PiGatewayService;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// The device id written into the state file and expected in every device path; Fresh, the
// simulated services and Browser all use this same value.
const std::string kDevice = "4f1c2a9e-0000-4000-8000-000000000003";
const std::string kAgentToken = "agent-token-pi";
// The setup code that the simulated service accepts after Fresh; Steps types it with surrounding
// spaces and a newline to show that it is trimmed before the exchange.
const std::string kCode = "olh_setup_p1c0de";
const std::string kModel = "qwen3-coder";
// The path contains spaces, so the launch line in the success alert has to quote it; the expected
// text in ConnectsAfterEveryCheckPassed wraps it in single quotes.
const std::string kExecutable = "/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup";
// Check names that the verify hook in SetUp runs in this order; they also appear as "passed" in
// every report where the workflow finished.
const std::vector<std::string> kWorkflowChecks = {"client_read", "client_implemented", "client_tested",
                                                  "client_verified"};

const std::string kAskCode =
    "alert: Authorize Pi in Olvenray\nPaste the fresh five-minute setup code, then choose the project to "
    "configure.\n[Choose project][Cancel]";
const std::string kWaiting = "progress: Connect Pi: Checking this Mac's setup requirements\u2026";
const std::string kVerifying =
    "progress: Verifying Pi: Checking the Olvenray model, tools, streaming and a disposable coding workflow\u2026";
// The prefix of each failure alert; tests append the reason text, a newline and "[OK]" to it.
const std::string kFailed = "alert: Pi setup did not finish\n";
const std::string kFallback = "Existing project settings were preserved.";

// Builds the failure text for a check whose underscores are already shown as spaces: client_tested
// gives "Pi client tested verification failed. ...".
std::string CheckFailed(const std::string& shown) {
  return "Pi " + shown + " verification failed. Pi was not connected. Review the check in Olvenray.";
}

// Runs the setup flow against a scripted window backend and simulated services, inside a fresh
// temporary home folder. Fresh rebuilds every piece of per-case state, so loops over cases must
// call it before arranging each case.
class PiConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("pi-connect");
    home_ = dir_ / "home";
    // The project folder's name holds an apostrophe and double quotes, so every expected path and
    // launch line has to survive shell quoting.
    project_ = dir_ / "Ann's \"pi\" project";
    c_.statePath = (home_ / "Library/Application Support/olvenray-device-agent/state.json").string();
    c_.executable = kExecutable;
    c_.tools.home = home_.string();
    c_.tools.systemFolders = {(dir_ / "opt/homebrew/bin").string(), (dir_ / "usr/local/bin").string()};
    // The version probe runs the pi script in the temporary home; this limit only guards against a
    // slow process start and sets no timing that a test checks.
    c_.tools.versionLimit = 60s;  // far beyond a start on a busy machine
    c_.readiness.pause = 50ms;
    c_.readiness.slice = 10ms;
    c_.credentials = defaultCredentialServices();
    c_.credentials.lockDirectory = (dir_ / "locks").string();
    // Each grant gets its own folder under the agent's support directory; PiFolder gives the same
    // path, so tests can look for the wrapper the flow wrote.
    c_.directory = [this](const std::string& grant) { return PiFolder(grant).string(); };
    c_.agentVersion = "1.4.2";
    // The workflow's four checks, each passing unless the test says which
    // fails; what the step was given is kept.
    c_.verify = [this](const std::string& token, const std::string& model, const PiCheckRunner& run,
                       const PiWorkflow&) {
      // Records the token and model the flow passed in, so a test can confirm that the workflow
      // received the client's access token and the agent token was not used.
      verified_.push_back(token + " " + model);
      // Lets a case throw before any check runs, to test a workflow that cannot start at all.
      if (workflowSetUp_) workflowSetUp_();
      for (const std::string& check : kWorkflowChecks) {
        run(check, [&] {
          // Throwing inside the runner's callback marks only that check as failed. For example,
          // failingCheck_ set to "client_tested" gives reason_code "client_tested_failed" and the
          // alert from CheckFailed("client tested").
          if (check == failingCheck_) throw std::runtime_error("the check failed");
        });
      }
    };
    Fresh();
  }
  // Removes the whole temporary directory, including the home, project, locks and tmp folders.
  void TearDown() override { fs::remove_all(dir_); }

  // Back to a new project, Pi installed, an empty keychain and a service
  // that knows nothing of earlier cases.
  void Fresh() {
    // The project and home are removed and created again, so a file that an earlier case in the
    // same loop wrote cannot carry over.
    fs::remove_all(project_);
    fs::remove_all(home_);
    fs::create_directories(project_);
    // A state holding only string fields and a UUID device id; FailuresBeforeTheExchange breaks
    // each of these to reach the "Connect this Mac" and fallback failures.
    WriteState(R"({"device_id":")" + kDevice + R"(","agent_token":")" + kAgentToken + R"("})");
    // Prints the bare version on stderr and exits 0. A version on stdout prefixed with a name, or
    // a nonzero exit, makes identification fail, as the "a Pi version with its name" and "a Pi
    // whose version fails" cases show.
    InstallPi("#!/bin/sh\necho 0.73.1 >&2\n");
    // A new in-memory keychain per case, so Size and Calls count only what this connection did.
    store_ = std::make_shared<keychain::MemoryStore>();
    c_.credentials.keychain = store_;
    c_.transport = {};
    failingCheck_.clear();
    workflowSetUp_ = nullptr;
    verified_.clear();
    // The gateway, setup and credential services hold references to *sim_, so they are destroyed
    // before the simulator and built again after it, in the reverse order.
    gateway_.reset();
    setup_.reset();
    credentials_.reset();
    sim_.reset();
    sim_ = std::make_unique<ServiceSim>();
    credentials_ = std::make_unique<ClientCredentialService>(*sim_);
    setup_ = std::make_unique<ClientSetupService>(*sim_, *credentials_, kDevice, kAgentToken);
    gateway_ = std::make_unique<PiGatewayService>(*sim_, kDevice, kAgentToken);
    // Makes kCode exchangeable for kModel under a pi compatibility contract; a case can call
    // AcceptCode or ScriptNextExchange again to replace this.
    setup_->AcceptCode(kCode, kModel, ClientSetupService::Compatibility(kModel, "pi"));
  }

  void WriteState(const std::string& text) {
    fs::create_directories(fs::path(c_.statePath).parent_path());
    // Written with mode 0600 through an atomic write; the assertion expects a null error.
    ASSERT_EQ(base::WriteFileAtomic(c_.statePath, text, 0600), nullptr);
  }
  void InstallPi(const std::string& script) {
    fs::create_directories(home_ / ".local/bin");
    std::ofstream(home_ / ".local/bin/pi") << script;
    // owner_all is 0700, so the script is executable only by its owner.
    fs::permissions(home_ / ".local/bin/pi", fs::perms::owner_all);
  }
  fs::path PiFolder(const std::string& grant) const {
    return home_ / "Library/Application Support/olvenray-device-agent/pi" / grant;
  }

  // The steps of a connection that goes all the way, with this code typed.
  std::vector<json> Steps(const std::string& typed = "  " + kCode + " \n") const {
    // The scripted sequence: type into the first field, click Choose project, pick the project
    // folder, then press return on the final alert.
    return {{{"type", typed}, {"field", 0}},
            {{"click", "Choose project"}},
            {{"folder", project_.string()}},
            {{"key", "return"}}};
  }

  // Runs the flow; returns what the owner saw.
  std::vector<std::string> Connect(std::vector<json> steps) {
    // Plays the given steps. Installing it as the global window backend routes every dialog that
    // showPiSetup opens through the script, and installing null afterwards keeps it from leaking
    // into the next case.
    auto backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    window::Install(backend);
    showPiSetup(*backend, c_);
    window::Install(nullptr);
    transcript_ = backend->Transcript();
    // Every scripted step must have been used; a leftover means the flow stopped earlier than the
    // test assumed.
    EXPECT_EQ(backend->StepsLeft(), 0u);
    // No token or setup code in anything the owner was shown.
    std::string all;
    for (const json& l : transcript_) all += l.dump() + "\n";
    // Scans the whole transcript, not only the text that Shown extracts, for any token or code
    // prefix.
    for (const char* secret : {"ol_client_", "ol_refresh_", "olh_setup_", "agent-token"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    return setupapp_test::Shown(transcript_);
  }

  std::string Browser() const {
    return "browser: " + base::ServiceBaseURL() + "/connections/dedicated-hardware/devices/" + kDevice + "/pi";
  }
  // The lines up to the chosen project.
  std::vector<std::string> UpToProject() const {
    // What every flow that reaches the folder picker shows first: the browser page, the waiting
    // progress window, the code prompt, and the folder dialog opened empty.
    return {Browser(), kWaiting, "progress closed", kAskCode, "answer 1000", "folder: "};
  }
  std::string Grant() const {
    // The newest grant the simulated setup service issued, or empty when no exchange succeeded.
    auto issued = setup_->IssuedGrants();
    return issued.empty() ? "" : issued.back().grant;
  }
  std::vector<json> Reports() const {
    std::vector<json> out;
    // Parses each compatibility report body that the gateway recorded, in the order they arrived.
    for (const RecordedRequest& r : gateway_->Reports()) out.push_back(json::parse(r.body));
    return out;
  }
  std::vector<RecordedRequest> Exchanges() const {
    return sim_->RequestsTo("/device-agent/v1/devices/" + kDevice + "/pi/exchange");
  }

  fs::path dir_, home_, project_;
  PiConnection c_;
  std::shared_ptr<keychain::MemoryStore> store_;
  std::unique_ptr<ServiceSim> sim_;
  std::unique_ptr<ClientCredentialService> credentials_;
  std::unique_ptr<ClientSetupService> setup_;
  std::unique_ptr<PiGatewayService> gateway_;
  std::string failingCheck_;
  std::function<void()> workflowSetUp_;
  std::vector<std::string> verified_;
  std::vector<json> transcript_;
};

int Mode(const fs::path& p) {
  struct stat st;
  // Keeps the permission, setuid, setgid and sticky bits; a file that is missing gives -1, so a
  // comparison with 0700 fails instead of passing.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(PiConnectionTest, ConnectsAfterEveryCheckPassed) {
  // An existing editor settings file, so the test can check that the flow adds its key and keeps
  // the owner's tabSize.
  fs::create_directories(project_ / ".vscode");
  std::ofstream(project_ / ".vscode/settings.json") << R"({"editor.tabSize": 2})";
  auto shown = Connect(Steps());
  const std::string grant = Grant();
  ASSERT_TRUE(isUUID(grant));
  auto want = UpToProject();
  // The shell lines follow a blank line. Inside single quotes, each apostrophe in the folder name
  // becomes '\'', which closes the quote, adds an escaped quote and opens the quote again; the
  // double quotes need no escape.
  want.insert(want.end(),
              {kVerifying, "progress closed",
               "alert: Pi verified and connected\nOlvenray verified qwen3-coder, Pi 0.73.1, tools, streaming and the "
               "disposable coding workflow. Close the existing Pi tab and run Pi: Open in VS Code for this project. "
               "Credentials stay in Keychain. To start Pi in a terminal:\n\ncd '" +
                   dir_.string() + "/Ann'\\''s \"pi\" project'\n'" + kExecutable + "' --local-pi '" + grant +
                   "' 'qwen3-coder'\n[OK]",
               "answer 1000"});
  EXPECT_EQ(shown, want);

  // The trimmed code went to the exchange with the agent token.
  auto exchanges = Exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  // Only the trimmed code is sent, with no surrounding whitespace.
  EXPECT_EQ(exchanges[0].body, R"({"code":")" + kCode + R"("})");
  EXPECT_EQ(exchanges[0].Header("Authorization"), "Bearer " + kAgentToken);

  // The gateway checks and the workflow ran with the client's own token.
  const std::string access = credentials_->Current(grant).access;
  auto asked = gateway_->GatewayRequests();
  // Five gateway requests, one for each of the five checks before client_read in the report, all
  // made with the access token from the exchange.
  ASSERT_EQ(asked.size(), 5u);
  for (const RecordedRequest& r : asked) EXPECT_EQ(r.Header("Authorization"), "Bearer " + access);
  EXPECT_EQ(verified_, std::vector<std::string>{access + " " + kModel});

  // One report, everything passed.
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            json({{"version", 4},
                  {"client_id", "pi"},
                  {"client_version", "0.73.1"},
                  {"agent_version", "1.4.2"},
                  {"plan_hash", std::string(64, 'a')},
                  {"checks",
                   {{"authentication", "passed"}, {"coding", "passed"}, {"automatic_tools", "passed"},
                    {"tool_result", "passed"}, {"streaming", "passed"}, {"client_read", "passed"},
                    {"client_implemented", "passed"}, {"client_tested", "passed"}, {"client_verified", "passed"}}},
                  {"reason_code", "none"}}));
  // The report goes to a path keyed by the grant, under the device's pi route.
  EXPECT_EQ(gateway_->Reports()[0].path, "/device-agent/v1/devices/" + kDevice + "/pi/" + grant + "/compatibility");

  // The credential stays; the Pi folder's wrapper and the project's setting.
  auto stored = store_->Get(deviceQuery(grant));
  ASSERT_TRUE(stored);
  // The keychain entry for the grant decodes to a credential whose access token matches the
  // current one from the service.
  EXPECT_EQ(std::get<ClaudeCredential>(decodeDeviceCredential(*stored)).accessToken, access);
  const fs::path wrapper = PiFolder(grant) / "pi-vscode";
  EXPECT_EQ(*base::ReadFile(wrapper.string()), piVSCodeWrapper(kExecutable, grant, kModel, false));
  // Both the wrapper and its per-grant folder are restricted to the owner.
  EXPECT_EQ(Mode(wrapper), 0700);
  EXPECT_EQ(Mode(PiFolder(grant)), 0700);
  EXPECT_EQ(json::parse(*base::ReadFile((project_ / ".vscode/settings.json").string())),
            json({{"editor.tabSize", 2}, {"pi-vscode.path", wrapper.string()}}));
  // No token on disk.
  for (const fs::path& root : {project_, home_}) {
    // Walks every regular file in the project and the home, including the state file and the
    // wrapper, to check that the access token was never written out.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(base::ReadFile(e.path().string())->find(access), std::string::npos) << e.path();
    }
  }
}

// The two lines the owner may paste into a terminal, run as a shell runs
// them: into exactly the chosen folder, then this app's Pi launch, and
// nothing that a folder's name spells.
TEST_F(PiConnectionTest, PastedStartLinesRunNothingTheFolderNameSpells) {
  // This app's executable stands in a folder with a name of the same kind;
  // it records where it ran and with what.
  const fs::path app = dir_ / "Ann's \"app\" $(touch $MARK)" / "OlvenraySetup";
  fs::create_directories(app.parent_path());
  // Appends the working directory and each argument, each ended by a NUL byte, so NulSeparated can
  // split them back exactly even when they contain spaces or newlines.
  std::ofstream(app) << "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"$@\" >> \"$RECORD\"\n";
  fs::permissions(app, fs::perms::owner_all);
  c_.executable = app.string();
  // If any quoting breaks, the name's touch $MARK creates this file; record collects what the
  // executable received.
  const fs::path mark = dir_ / "PWNED", record = dir_ / "record";

  // Each name tries a different way out: double quotes, a quote followed by a semicolon, $( ),
  // backticks, an apostrophe, a doubled and a trailing space, and a quote with a semicolon inside
  // single quotes.
  for (const std::string name : {"Ann \"pi\" project", "a\"; touch $MARK; \"b", "p$(touch $MARK)q", "p`touch $MARK`q",
                                 "Ann's project", "two  words ", "'; touch $MARK; '"}) {
    SCOPED_TRACE(name);
    project_ = dir_ / name;
    Fresh();
    auto shown = Connect(Steps());
    // The last shown entry is the answer to the final alert, so the entry before it is that alert;
    // rfind with position 0 tests that it starts with the success text.
    ASSERT_EQ(shown[shown.size() - 2].rfind("alert: Pi verified and connected\n", 0), 0u) << shown[shown.size() - 2];
    std::string text;
    for (const json& l : transcript_) {
      // Keeps the informative text of the last alert event, which is the success alert.
      if (l["event"] == "alert") text = l["informative"];
    }
    const std::string lines = text.substr(text.find("\n\n") + 2);
    // Exactly one newline means exactly two lines, the cd and the launch, with nothing after them.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;

    fs::remove(record);
    auto env = setupapp_test::ChildEnv(home_.string());
    env["MARK"] = mark.string();
    env["RECORD"] = record.string();
    // Starts in dir_, not in the project, so the recorded working directory can only be the
    // project if the cd line moved there.
    const setupapp_test::Ran ran = setupapp_test::RunProgram("/bin/bash", {"-c", lines}, env, dir_.string());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(setupapp_test::NulSeparated(record),
              (std::vector<std::string>{project_.string(), "--local-pi", Grant(), kModel}))
        << lines;
    EXPECT_FALSE(fs::exists(mark)) << lines;
    // Clears the marker even after a failed expectation, so the next name is judged on its own.
    fs::remove(mark);
  }
}

// Older contract versions list checks the workflow never runs; the report must keep the contract's
// version and mark those checks not_run, not failed.
TEST_F(PiConnectionTest, OlderContractsReportTheChecksPiNeverRuns) {
  struct Case {
    int version;
    std::string neverRun;
    // The required check list for that version, written into the contract before the exchange.
    Value checks;
  } cases[] = {
      {2, "client_workflow",
       {"authentication", "coding", "automatic_tools", "tool_result", "streaming", "client_read", "client_workflow"}},
      {3, "client_compaction",
       {"authentication", "coding", "automatic_tools", "tool_result", "streaming", "client_read",
        "client_implemented", "client_tested", "client_compaction", "client_verified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Fresh();
    Value compatibility = ClientSetupService::Compatibility(kModel, "pi");
    compatibility["version"] = c.version;
    compatibility["required_checks"] = c.checks;
    setup_->AcceptCode(kCode, kModel, compatibility);
    auto shown = Connect(Steps());
    EXPECT_EQ(shown[shown.size() - 2].rfind("alert: Pi verified and connected\n", 0), 0u) << shown[shown.size() - 2];
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["reason_code"], "none");
    EXPECT_EQ(reports[0]["version"], c.version);
    EXPECT_EQ(reports[0]["checks"][c.neverRun], "not_run");
    for (const std::string& check : kWorkflowChecks) EXPECT_EQ(reports[0]["checks"][check], "passed") << check;
    // Ten in both cases. Version 2 requires seven checks, and the three other workflow checks add
    // three more; version 3 requires ten, and all four workflow checks are among them.
    EXPECT_EQ(reports[0]["checks"].size(), 10u);
  }
}

// Each case breaks one step after the exchange and the keychain write. The flow must report,
// remove the credential, and leave the project settings and the pi folder untouched.
TEST_F(PiConnectionTest, FailuresAfterTheCredentialWasStoredReportAndRemoveIt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    std::string reason;
    size_t reports;
    // False when the pi executable is missing or its version cannot be read; those cases fail
    // before the verifying window opens.
    bool verifying;  // the progress window was shown
  } cases[] = {
      {"no Pi", [&] { fs::remove(home_ / ".local/bin/pi"); }, "Install Pi before connecting this client.",
       "authentication_failed", 1, false},
      {"a Pi version with its name", [&] { InstallPi("#!/bin/sh\necho pi 0.73.1\n"); },
       "Could not identify the installed Pi version.", "authentication_failed", 1, false},
      {"a Pi whose version fails", [&] { InstallPi("#!/bin/sh\necho 0.73.1\nexit 1\n"); },
       "Could not identify the installed Pi version.", "authentication_failed", 1, false},
      {"the gateway refuses the token", [&] { gateway_->Script("authentication", SimResponse::Status(401)); },
       CheckFailed("authentication"), "authentication_failed", 1, true},
      {"a coding answer without the function", [&] { gateway_->Script("coding", PiGatewayService::Text("add")); },
       CheckFailed("coding"), "coding_failed", 1, true},
      {"a tool result not quoted", [&] { gateway_->Script("tool_result", PiGatewayService::Text("done")); },
       CheckFailed("tool result"), "tool_result_failed", 1, true},
      {"a stream without its end",
       [&] { gateway_->Script("streaming", PiGatewayService::Stream({"olvenray-stream-check"}, false)); },
       CheckFailed("streaming"), "streaming_failed", 1, true},
      {"a workflow check fails", [&] { failingCheck_ = "client_tested"; }, CheckFailed("client tested"),
       "client_tested_failed", 1, true},
      {"the workflow cannot start",
       [&] { workflowSetUp_ = [] { throw PlatformFailure(base::NewError("posix_spawn /usr/bin/python3: ENOENT")); }; },
       kFallback, "streaming_failed", 1, true},
      {"the workflow's own failure",
       [&] { workflowSetUp_ = [] { throw ClaudeSetupFailure("Install Pi before connecting this client."); }; },
       "Install Pi before connecting this client.", "streaming_failed", 1, true},
      {"the report fails", [&] { gateway_->Report().Queue(SimResponse::Status(500)); },
       "Gateway request failed (HTTP 500). The code exchange succeeded, but the runtime check failed. Check device "
       "connectivity and request delivery before retrying; this does not by itself mean authentication or model "
       "compatibility failed. Project settings were not changed.",
       "none", 2, true},
      {"VS Code settings that are no object",
       [&] {
         fs::create_directories(project_ / ".vscode");
         std::ofstream(project_ / ".vscode/settings.json") << "[]";
       },
       "The existing Claude Code settings could not be read.", "none", 2, true},
      {"VS Code settings with comments",
       [&] {
         fs::create_directories(project_ / ".vscode");
         // The settings file has a comment and a trailing comma, so it fails strict JSON parsing;
         // the text written before the flow ran must still be there afterwards.
         std::ofstream(project_ / ".vscode/settings.json") << "{// mine\n\"a\": 1,}";
       },
       kFallback, "none", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange();
    // Taken after arrange, so a case that writes settings is compared with its own file and the
    // others with "(none)".
    const std::string before = fs::exists(project_ / ".vscode/settings.json")
                                   ? *base::ReadFile((project_ / ".vscode/settings.json").string())
                                   : "(none)";
    auto shown = Connect(Steps());
    auto want = UpToProject();
    if (c.verifying) want.insert(want.end(), {kVerifying, "progress closed"});
    want.insert(want.end(), {kFailed + c.text + "\n[OK]", "answer 1000"});
    EXPECT_EQ(shown, want);

    // Reported (twice when the report or what followed it failed), each time
    // with the same content.
    auto reports = Reports();
    // One report, or two when the report or a step after it failed; every report has the same
    // reason and the same body.
    ASSERT_EQ(reports.size(), c.reports);
    for (const json& r : reports) {
      EXPECT_EQ(r["reason_code"], c.reason);
      EXPECT_EQ(r, reports[0]);
    }
    // The credential was saved, then removed again.
    const std::string grant = Grant();
    ASSERT_TRUE(isUUID(grant));
    // The keychain ends empty, so the credential saved after the exchange was deleted again.
    EXPECT_EQ(store_->Size(), 0u);
    EXPECT_FALSE(store_->Get(deviceQuery(grant)));
    // Nothing written into the project or the Pi folder.
    EXPECT_EQ(fs::exists(project_ / ".vscode/settings.json")
                  ? *base::ReadFile((project_ / ".vscode/settings.json").string())
                  : "(none)",
              before);
    EXPECT_FALSE(fs::exists(PiFolder(grant) / "pi-vscode"));
  }
}

TEST_F(PiConnectionTest, FailuresBeforeTheCredentialIsStored) {
  // Builds a complete exchange reply and applies changes to it: a null value removes that key, and
  // any other value replaces it. For example, {"token": null} gives a reply with no token.
  auto reply = [](Value changes) {
    Value r = {{"grant_id", "6a0c3a55-1b9e-4f8e-9a37-0d5c1c2b7e11"},
               {"token", "ol_client_abc"},
               {"refresh_token", "ol_refresh_abc"},
               {"access_expires_at", "2030-01-01T00:00:00Z"},
               {"model", kModel},
               {"compatibility", ClientSetupService::Compatibility(kModel, "pi")}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null()) r.erase(it.key());
      else r[it.key()] = it.value();
    }
    // Serialisation of this built reply is expected to succeed, so value() is read directly.
    return SimResponse::Json(200, base::json::Write(r).value());
  };
  const std::string incomplete = "Olvenray returned incomplete Pi access.";
  const std::string contract =
      "The client compatibility contract is missing or unsupported. Update the Device Agent and review the approved "
      "plan.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    // Set only for cases added by the loops below.
    bool endsAtExchange = false;  // the service is asked nothing more
  };
  // Each case fails after the exchange but before any keychain, gateway, report or file write.
  std::vector<Case> cases = {
      {"the exchange is refused", [&] { setup_->ScriptNextExchange(SimResponse::Json(403, R"({"error":"used"})")); },
       "Gateway request failed (HTTP 403). The code exchange succeeded, but the runtime check failed. Check device "
       "connectivity and request delivery before retrying; this does not by itself mean authentication or model "
       "compatibility failed. Project settings were not changed."},
      {"an answer that is not an object", [&] { setup_->ScriptNextExchange(SimResponse::Json(200, "[1]")); },
       "Olvenray returned an invalid response."},
      {"no token", [&] { setup_->ScriptNextExchange(reply(Value{{"token", nullptr}})); }, incomplete},
      {"a model that is no text", [&] { setup_->ScriptNextExchange(reply(Value{{"model", 3}})); }, incomplete},
      {"no expiry", [&] { setup_->ScriptNextExchange(reply(Value{{"access_expires_at", nullptr}})); }, incomplete},
      {"no compatibility", [&] { setup_->ScriptNextExchange(reply(Value{{"compatibility", nullptr}})); }, contract},
      {"a contract for OpenCode",
       [&] {
         setup_->ScriptNextExchange(reply(Value{{"compatibility", ClientSetupService::Compatibility(kModel, "opencode")}}));
       },
       contract},
      {"an expiry that is no date", [&] { setup_->ScriptNextExchange(reply(Value{{"access_expires_at", "soon"}})); },
       "Olvenray returned an invalid credential expiry."},
  };
  // Tokens the credential store could not read back, and models no file
  // or launch line could carry.
  for (const auto& p : setupapp_test::UnstorableTokenPairs("ol_client_abc", "ol_refresh_abc")) {
    cases.push_back({p.name,
                     [&, p] {
                       setup_->ScriptNextExchange(reply(Value{{"token", p.access}, {"refresh_token", p.refresh}}));
                     },
                     incomplete, true});
  }
  for (const auto& m : setupapp_test::UnwritableModels(kModel)) {
    cases.push_back({m.name,
                     [&, m] {
                       setup_->ScriptNextExchange(reply(
                           Value{{"model", m.text}, {"compatibility", ClientSetupService::Compatibility(m.text, "pi")}}));
                     },
                     incomplete, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange();
    auto want = UpToProject();
    want.insert(want.end(), {kFailed + c.text + "\n[OK]", "answer 1000"});
    EXPECT_EQ(Connect(Steps()), want);
    // No keychain call at all, not even a read.
    EXPECT_EQ(store_->Calls().size(), 0u);
    EXPECT_TRUE(gateway_->GatewayRequests().empty());
    EXPECT_TRUE(gateway_->Reports().empty());
    EXPECT_FALSE(fs::exists(project_ / ".vscode"));
    EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/olvenray-device-agent/pi"));
    // The exchange was the last request the simulator received, so nothing was sent to the service
    // after the rejected reply.
    if (c.endsAtExchange) {
      ASSERT_EQ(Exchanges().size(), 1u);
      EXPECT_EQ(sim_->Requests().back().path, Exchanges()[0].path);
    }
  }
}

// Each case fails before the code reaches the service: no exchange request and no keychain call.
TEST_F(PiConnectionTest, FailuresBeforeTheExchange) {
  const std::string enter = "Enter a current setup code from Olvenray.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<json> steps;
    std::vector<std::string> shown;
  };
  std::vector<Case> cases = {
      {"no device state", [&] { fs::remove(c_.statePath); }, {{{"key", "return"}}},
       {kFailed + kFallback + "\n[OK]", "answer 1000"}},
      {"a device state that is no JSON", [&] { WriteState("{device"); }, {{{"key", "return"}}},
       {kFailed + kFallback + "\n[OK]", "answer 1000"}},
      {"a device id that is no UUID", [&] { WriteState(R"({"device_id":"3f2a","agent_token":"t"})"); },
       {{{"key", "return"}}}, {kFailed + "Connect this Mac to Olvenray first.\n[OK]", "answer 1000"}},
      {"a state that is not all strings",
       [&] { WriteState(R"({"device_id":")" + kDevice + R"(","agent_token":"t","n":1})"); }, {{{"key", "return"}}},
       {kFailed + "Connect this Mac to Olvenray first.\n[OK]", "answer 1000"}},
      {"a blocked device",
       [&] { setup_->SetPreflight("pi", {ClientSetupService::Preflight("blocked", "This Mac was removed.")}); },
       {{{"key", "return"}}},
       {Browser(), kWaiting,
        "progress text: This Mac was removed.\n\nContinue in your browser. No setup code is needed yet. This window "
        "continues when the device is ready.",
        "progress closed", kFailed + "This Mac was removed.\n[OK]", "answer 1000"}},
      {"a team setup code", [] {}, {{{"type", "ol_team_setup_abc"}}, {{"click", "Choose project"}}, {{"key", "return"}}},
       {Browser(), kWaiting, "progress closed", kAskCode, "answer 1000", kFailed + enter + "\n[OK]", "answer 1000"}},
      {"a code of 128 characters", [] {},
       {{{"type", "olh_setup_" + std::string(118, 'a')}}, {{"click", "Choose project"}}, {{"key", "return"}}},
       {Browser(), kWaiting, "progress closed", kAskCode, "answer 1000", kFailed + enter + "\n[OK]", "answer 1000"}},
  };
  // Owns the names that each Case points at through c_str(), so it must outlive the loop over
  // cases.
  const auto pasted = setupapp_test::CodesWithControlCharacters("olh_setup_");
  for (const auto& code : pasted) {
    cases.push_back({code.name.c_str(),
                     [] {},
                     {{{"type", code.typed}}, {{"click", "Choose project"}}, {{"key", "return"}}},
                     {Browser(), kWaiting, "progress closed", kAskCode, "answer 1000", kFailed + enter + "\n[OK]",
                      "answer 1000"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange();
    EXPECT_EQ(Connect(c.steps), c.shown);
    EXPECT_TRUE(Exchanges().empty());
    EXPECT_EQ(store_->Calls().size(), 0u);
  }

  // The longest code there is, 127 characters, is taken.
  Fresh();
  // 10 + 117 = 127 characters. The \r\n after it is trimmed before the length is checked, so the
  // code is accepted.
  const std::string longest = "olh_setup_" + std::string(117, 'z');
  setup_->AcceptCode(longest, kModel, ClientSetupService::Compatibility(kModel, "pi"));
  auto shown = Connect(Steps(longest + "\r\n"));
  EXPECT_EQ(shown[shown.size() - 2].rfind("alert: Pi verified and connected\n", 0), 0u);
}

TEST_F(PiConnectionTest, TheOwnerMayStopBeforeTheExchange) {
  struct Case {
    const char* name;
    std::vector<json> steps;
  } cases[] = {
      {"Close while waiting", {{{"click", "Close"}, {"in", "progress"}, {"when", "Not yet."}}}},
      {"Cancel at the code", {{{"type", kCode}}, {{"click", "Cancel"}}}},
      {"no folder chosen", {{{"type", kCode}}, {{"click", "Choose project"}}, {{"folder", nullptr}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The waiting preflight and a 30-second pause keep the flow waiting, so the scripted Close is
    // what ends it.
    if (std::string(c.name) == "Close while waiting") {
      setup_->SetPreflight("pi", {ClientSetupService::Preflight("waiting", "Not yet.")});
      c_.readiness.pause = 30s;
    }
    // Neither a success nor a failure alert appears: each starts with "alert: Pi ", while the code
    // prompt starts with "alert: Authorize" and is not matched.
    for (const std::string& line : Connect(c.steps)) EXPECT_EQ(line.rfind("alert: Pi ", 0), std::string::npos) << line;
    EXPECT_TRUE(Exchanges().empty());
    EXPECT_EQ(store_->Calls().size(), 0u);
  }
}

}  // namespace
}  // namespace setupapp

namespace setupapp {
namespace {

// The whole connection with the real workflow: the stand-in pi does the task
// headless in a disposable workspace, judged by the system's python3.
TEST_F(PiConnectionTest, ThroughTheRealWorkflow) {
  struct Case {
    const char* mode;  // the stand-in's fault, "" for none
    std::string text;  // "" for connected
    std::string reason;
  } cases[] = {
      {"", "", "none"},
      {"empty-readme", CheckFailed("client implemented"), "client_implemented_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Fresh();
    fs::remove(home_ / ".local/bin/pi");
    // Replaces the script from Fresh with a symlink to the built executable, which writes one JSON
    // line per call to .fake-pi-calls in the home.
    fs::create_symlink(testing_support::BuildDir() + "/testing/fake-pi/bin/pi", home_ / ".local/bin/pi");
    if (*c.mode != '\0') std::ofstream(home_ / ".fake-pi.json") << json{{"workflow", c.mode}}.dump();
    fs::create_directories(dir_ / "tmp");
    // The real verification needs the same tool search settings, a temporary root it can empty and
    // the service address.
    c_.verify = verifyPiClient;
    c_.workflow.tools = c_.tools;
    c_.workflow.temporaryRoot = (dir_ / "tmp").string();
    c_.workflow.serviceBaseURL = base::ServiceBaseURL();

    auto shown = Connect(Steps());
    const std::string grant = Grant();
    ASSERT_TRUE(isUUID(grant));
    ASSERT_GE(shown.size(), 2u);
    if (c.text.empty()) {
      EXPECT_EQ(shown[shown.size() - 2].rfind("alert: Pi verified and connected\nOlvenray verified qwen3-coder, Pi 0.73.1,", 0),
                0u)
          << shown[shown.size() - 2];
      EXPECT_TRUE(fs::exists(PiFolder(grant) / "pi-vscode"));
      EXPECT_EQ(store_->Size(), 1u);
    } else {
      EXPECT_EQ(shown[shown.size() - 2], kFailed + c.text + "\n[OK]");
      // On failure not even the per-grant folder is left, and the credential was removed.
      EXPECT_FALSE(fs::exists(PiFolder(grant)));
      EXPECT_EQ(store_->Size(), 0u);
    }
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["reason_code"], c.reason);
    EXPECT_EQ(reports[0]["client_version"], "0.73.1");
    // Pi ran headless once with the client's own token; nothing of its
    // workspace is left.
    std::vector<json> calls;
    std::istringstream lines(*base::ReadFile((home_ / ".fake-pi-calls").string()));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    // One call reads the version and one does the run, so the workflow started pi headless only
    // once.
    ASSERT_EQ(calls.size(), 2u);  // the version, then the run
    EXPECT_EQ(calls[1]["env"]["OLVENRAY_LOCAL_API_KEY"], credentials_->Current(grant).access);
    // Every workspace made under the temporary root was removed, whether the run passed or failed.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

}  // namespace
}  // namespace setupapp
