// Claude Code's connection and model refresh, answered by script against the
// simulated service, with a stand-in claude in a temporary home folder.
#include "setup-app/clients/claude/claude_connection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/service.h"
#include "platform/keychain/memory_store.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/settings.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/uuid.h"
#include "testing/client_setup.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::ClientSetupService;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// Written into the state file as the device id; the exchange path, the browser line and the
// simulated service are all keyed by this same value, so it must match everywhere or requests go
// unanswered.
const std::string kDevice = "4f1c2a9e-0000-4000-8000-000000000001";
const std::string kAgentToken = "agent-token-1";
const std::string kCode = "olh_setup_2f9c41";
// The approved model; Written expects it in the top-level "model" and in every model slot of
// "env".
const std::string kModel = "qwen3-coder";

// Transcript lines have the form "kind: title\nbody\n[buttons]" and are compared verbatim, so any
// wording change in the flow must be mirrored in these constants.
const std::string kAuthorize =
    "alert: Authorize access in your browser\nThis device is ready for the client check. Review and authorize Claude "
    "Code access in Olvenray, then generate a setup code. Continue here once you have the code.\n[I have a setup "
    "code][Continue in browser]";
const std::string kAskCode =
    "alert: Authorize Claude Code in Olvenray\nPaste the fresh setup code you generated in Olvenray. This uses your "
    "coding trial; it does not change the approved model.\n[Choose project][Cancel]";
const std::string kChoose = "folder: Choose the project to connect to Olvenray";
// Starts with a line break because UpToConfirmation puts the title and "Project: " plus the chosen
// folder's last name in front of it.
const std::string kConfirmText =
    "\nUpdate .claude/settings.local.json to use this device through Olvenray. Existing permissions are preserved; "
    "previous settings are backed up privately. The renewable credential is stored in Keychain, and limits come "
    "from the approved plan. Coding-workflow and compaction qualification run separately and cannot block this "
    "connection.\n[Connect][Cancel]";
const std::string kWorking = "progress: Connecting Claude Code: Authorizing access and preparing safe project settings\u2026";
const std::string kConnected =
    "alert: Claude Code connected\nRestart Claude Code in this project. Olvenray renews short-lived access until "
    "authorization changes or the trial ends. Coding-workflow and compaction diagnostics remain separate from this "
    "connection.\n[OK]";
// Ends with a line break; the reason and "\n[OK]" are appended per case by FailedAfterConfirmation
// and the failure tables.
const std::string kFailed = "alert: Claude Code setup did not finish\n";
// The message expected when no specific reason is reported: a missing state file, a backup folder
// that cannot be made, settings that are not JSON, or a project path that is a file.
const std::string kFallback =
    "Setup could not finish safely. Existing project settings were preserved. Check access in Olvenray and retry.";
const std::string kChanged = "Settings changed during verification. Retry to preserve your changes.";

// Each test gets a temporary home holding a device state file and a claude executable in
// ~/.local/bin, a private project folder, an in-memory keychain and a fresh simulated service.
class ClaudeConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("claude-connect");
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    fs::create_directories(project_);
    // The data folder sits in the temporary home, so the state file and the backup folder never
    // touch the real account.
    const fs::path data = home_ / "Library/Application Support/olvenray-device-agent";
    fs::create_directories(data);
    WriteState(R"({"device_id":")" + kDevice + R"(","agent_token":")" + kAgentToken + R"("})");
    fs::create_directories(home_ / ".local/bin");
    // The symlink points at the built test executable; it reads its behaviour from
    // ~/.fake-claude.json and logs each call to ~/.fake-claude-calls, which ANewProject reads
    // back.
    fs::create_symlink(testing_support::BuildDir() + "/testing/fake-claude/bin/claude", home_ / ".local/bin/claude");

    c_.statePath = (data / "state.json").string();
    c_.backupDirectory = (data / "client-backups").string();
    c_.executable = kInstalledSetupExecutable;
    c_.tools.home = home_.string();
    // Both system folders lie inside the temporary folder and are never created, so only
    // ~/.local/bin offers a claude to find.
    c_.tools.systemFolders = {(dir_ / "opt/homebrew/bin").string(), (dir_ / "usr/local/bin").string()};
    c_.tools.versionLimit = 60s;  // far beyond a start on a busy machine
    // Short readiness pauses keep waiting-state loops fast; "Close while waiting" raises the pause
    // to 30 s.
    c_.readiness.pause = 50ms;
    c_.readiness.slice = 10ms;
    // The default credential services are kept except for the keychain, swapped for store_, and
    // the lock folder, moved into the temporary folder.
    c_.credentials = defaultCredentialServices();
    c_.credentials.keychain = store_;
    c_.credentials.lockDirectory = (dir_ / "locks").string();

    NewService();
  }
  // Removes the temporary folder with every file the flow wrote.
  void TearDown() override { fs::remove_all(dir_); }

  // Back to the state SetUp left, for the next case of a table.
  void SetUpFresh() {
    // Undoes everything a table case may change, so each row starts from SetUp's state: project
    // contents, backups, the claude script, the claude symlink, the state file, the keychain,
    // executable path, transport limits, version limit and readiness pause.
    fs::remove_all(project_);
    fs::create_directories(project_);
    fs::remove_all(c_.backupDirectory);
    fs::remove(home_ / ".fake-claude.json");
    // The symlink is removed before it is made again because create_symlink fails when the path
    // exists, and the "no Claude Code" case deletes it.
    fs::remove(home_ / ".local/bin/claude");
    fs::create_symlink(testing_support::BuildDir() + "/testing/fake-claude/bin/claude", home_ / ".local/bin/claude");
    WriteState(R"({"device_id":")" + kDevice + R"(","agent_token":")" + kAgentToken + R"("})");
    // A new store zeroes Size() and Calls(); c_.credentials.keychain still points at the old store
    // until it is reassigned on the next line.
    store_ = std::make_shared<keychain::MemoryStore>();
    c_.credentials.keychain = store_;
    c_.executable = kInstalledSetupExecutable;
    // Clears the short request and wait limits the stalled-exchange case sets.
    c_.transport = {};
    c_.tools.versionLimit = 60s;  // far beyond a start on a busy machine
    c_.readiness.pause = 50ms;
    NewService();
  }

  // A service that knows nothing of earlier cases.
  void NewService() {
    // setup_ and credentials_ are built on *sim_, so they are dropped before the service they
    // refer to.
    setup_.reset();
    credentials_.reset();
    sim_.reset();
    sim_ = std::make_unique<ServiceSim>();
    credentials_ = std::make_unique<ClientCredentialService>(*sim_);
    setup_ = std::make_unique<ClientSetupService>(*sim_, *credentials_, kDevice, kAgentToken);
    // Teaches the service to accept kCode for kModel with a matching compatibility contract; the
    // longest-code check calls AcceptCode again for its own code.
    setup_->AcceptCode(kCode, kModel, ClientSetupService::Compatibility(kModel));
  }

  // Written atomically with mode 0600; a failed ASSERT here only returns from this helper, and the
  // test goes on.
  void WriteState(const std::string& text) {
    ASSERT_EQ(base::WriteFileAtomic(
                  (home_ / "Library/Application Support/olvenray-device-agent/state.json").string(), text, 0600),
              nullptr);
  }
  // Scripts how the claude executable behaves on its next run, for example {"exit": 1} or {"hang":
  // true}.
  void FakeClaude(const json& script) { std::ofstream(home_ / ".fake-claude.json") << script.dump(); }
  std::string SettingsPath() const { return (project_ / ".claude/settings.local.json").string(); }
  // Returns "(none)" when the file cannot be read, so a test can assert that no settings exist by
  // comparing strings.
  std::string Settings() const {
    auto text = base::ReadFile(SettingsPath());
    return text.ok() ? *text : "(none)";
  }
  // Written in binary mode so the bytes land exactly as given; the backup test compares the backup
  // byte for byte with this text.
  void WriteSettings(const std::string& text) {
    fs::create_directories(project_ / ".claude");
    std::ofstream(SettingsPath(), std::ios::binary) << text;
  }

  // The steps of a connection that goes all the way, with this code typed.
  std::vector<json> Steps(const std::string& typed = "  " + kCode + " \n") const {
    // The default code is padded with spaces and a line break, so ANewProject's check on the
    // exchange body shows the flow trims it; the final return key dismisses the closing alert.
    return {{{"click", "I have a setup code"}},
            {{"type", typed}, {"field", "One-time setup code"}},
            {{"click", "Choose project"}},
            {{"folder", project_.string()}},
            {{"click", "Connect"}},
            {{"key", "return"}}};
  }

  // Runs the connect flow; returns what the owner saw.
  std::vector<std::string> Connect(std::vector<json> steps) {
    // The scripted backend becomes the installed window backend for the run and is removed
    // afterwards; StepsLeft() == 0 checks that the flow asked for every scripted step and no more.
    auto backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    window::Install(backend);
    showClaudeSetup(*backend, c_);
    window::Install(nullptr);
    transcript_ = backend->Transcript();
    EXPECT_EQ(backend->StepsLeft(), 0u);
    // Every connect run is also checked for leaked secrets.
    NoSecretShown();
    return setupapp_test::Shown(transcript_);
  }
  // Refresh scripts only the folder choice and the key that dismisses the result; unlike Connect
  // it does not check for unused steps.
  std::vector<std::string> Refresh(const std::string& folder) {
    auto backend = std::make_shared<window::ScriptedBackend>(
        std::vector<json>{{{"folder", folder}}, {{"key", "return"}}}, "");
    window::Install(backend);
    showClaudeModelRefresh(*backend, c_);
    window::Install(nullptr);
    transcript_ = backend->Transcript();
    NoSecretShown();
    return setupapp_test::Shown(transcript_);
  }

  // No token or setup code in anything the owner was shown.
  void NoSecretShown() {
    // Every transcript entry is serialised and searched for the prefixes of access tokens, refresh
    // tokens, setup codes and the agent token.
    std::string all;
    for (const json& l : transcript_) all += l.dump() + "\n";
    for (const char* secret : {"ol_client_", "ol_refresh_", "olh_setup_", "agent-token"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
  }

  // The first line of every flow that reaches the device: the device's page is opened in the
  // browser.
  std::string Browser() const {
    return "browser: " + base::ServiceBaseURL() + "/connections/dedicated-hardware/devices/" + kDevice +
           "/claude-code";
  }
  // The lines of a connection up to the confirmation.
  std::vector<std::string> UpToConfirmation() const {
    // Each "answer 1000" follows a dialog the script answered; the confirmation names the project
    // by its last path component, here "project".
    return {Browser(),
            "progress: Connect Claude Code: Checking this Mac's setup requirements\u2026",
            "progress closed",
            kAuthorize,
            "answer 1000",
            kAskCode,
            "answer 1000",
            kChoose,
            "alert: Connect Claude Code for this project?\nProject: project" + kConfirmText,
            "answer 1000"};
  }
  // After the confirmation a failed connection shows the working progress, closes it, then shows
  // the failure alert with this reason and its OK answer.
  std::vector<std::string> FailedAfterConfirmation(const std::string& text) const {
    auto lines = UpToConfirmation();
    lines.insert(lines.end(), {kWorking, "progress closed", kFailed + text + "\n[OK]", "answer 1000"});
    return lines;
  }

  // The latest grant the simulated service issued, or "" if none, which then fails the isUUID
  // check.
  std::string Grant() const {
    auto issued = setup_->IssuedGrants();
    return issued.empty() ? "" : issued.back().grant;
  }
  // Only requests to this device's exchange path, so a test can count exchanges apart from
  // preflights.
  std::vector<RecordedRequest> Exchanges() const {
    return sim_->RequestsTo("/device-agent/v1/devices/" + kDevice + "/claude-code/exchange");
  }

  // The settings the connection writes for the model and the grant, with
  // members of the file kept in "env" and after "model" (in key order).
  static std::string Written(const std::string& grant, const std::string& env_extra = "",
                             const std::string& after_model = "") {
    // Exact bytes expected: two-space indent, keys sorted, env_extra placed between
    // CLAUDE_CODE_SUBAGENT_MODEL and MAX_THINKING_TOKENS (so it must sort there and end with
    // ",\n"), and after_model must begin with ",\n"; for example, a kept HTTPS_PROXY sorts into
    // that gap.
    return std::string("{\n") + "  \"apiKeyHelper\": \"\\\"" + kInstalledSetupExecutable + "\\\" --claude-key " +
           grant +
           "\",\n"
           "  \"env\": {\n"
           "    \"ANTHROPIC_API_KEY\": \"\",\n"
           "    \"ANTHROPIC_AUTH_TOKEN\": \"\",\n"
           "    \"ANTHROPIC_BASE_URL\": \"" +
           base::ServiceBaseURL() +
           "/device-client\",\n"
           "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"qwen3-coder\",\n"
           "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"qwen3-coder\",\n"
           "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"qwen3-coder\",\n"
           "    \"ANTHROPIC_MODEL\": \"qwen3-coder\",\n"
           "    \"API_TIMEOUT_MS\": \"135000\",\n"
           "    \"CLAUDE_CODE_API_KEY_HELPER_TTL_MS\": \"240000\",\n"
           "    \"CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT\": \"0\",\n"
           "    \"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\": \"0\",\n"
           "    \"CLAUDE_CODE_MAX_CONTEXT_TOKENS\": \"32768\",\n"
           "    \"CLAUDE_CODE_MAX_OUTPUT_TOKENS\": \"4096\",\n"
           "    \"CLAUDE_CODE_SUBAGENT_MODEL\": \"qwen3-coder\",\n" +
           env_extra +
           "    \"MAX_THINKING_TOKENS\": \"0\"\n"
           "  },\n"
           "  \"model\": \"qwen3-coder\"" +
           after_model + "\n}";
  }

  fs::path dir_, home_, project_;
  ClaudeConnection c_;
  // Shared with c_.credentials.keychain; SetUpFresh replaces both together.
  std::shared_ptr<keychain::MemoryStore> store_ = std::make_shared<keychain::MemoryStore>();
  std::unique_ptr<ServiceSim> sim_;
  std::unique_ptr<ClientCredentialService> credentials_;
  std::unique_ptr<ClientSetupService> setup_;
  std::vector<json> transcript_;
};

// Keeps all permission bits, including the 07000 special bits, and returns -1 when stat fails, so
// a missing file can never pass as mode 0.
int Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(ClaudeConnectionTest, ANewProject) {
  auto shown = Connect(Steps());
  auto want = UpToConfirmation();
  want.insert(want.end(), {kWorking, "progress closed", kConnected, "answer 1000"});
  EXPECT_EQ(shown, want);

  // The grant must be a UUID because it names both the keychain entry and any backup file.
  const std::string grant = Grant();
  ASSERT_TRUE(isUUID(grant));
  EXPECT_EQ(Settings(), Written(grant));
  // A new file is private (0600) inside a private .claude folder (0700); no backup folder appears
  // because there was nothing to back up.
  EXPECT_EQ(Mode(SettingsPath()), 0600);
  EXPECT_EQ(Mode(project_ / ".claude"), 0700);
  EXPECT_FALSE(fs::exists(c_.backupDirectory));

  // The trimmed code went to the exchange with the agent token.
  auto exchanges = Exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  // The body holds the trimmed code exactly, with the padding from Steps() removed.
  EXPECT_EQ(exchanges[0].body, R"({"code":")" + kCode + R"("})");
  EXPECT_EQ(exchanges[0].Header("Authorization"), "Bearer " + kAgentToken);
  // One preflight per connection: the flow does not check readiness again after the exchange.
  EXPECT_EQ(setup_->Preflights("claude-code").size(), 1u);

  // The credential is in the Keychain, under the grant.
  auto stored = store_->Get(deviceQuery(grant));
  ASSERT_TRUE(stored);
  auto credential = std::get<ClaudeCredential>(decodeDeviceCredential(*stored));
  EXPECT_EQ(credential.accessToken, credentials_->Current(grant).access);
  EXPECT_EQ(credential.refreshToken, credentials_->Current(grant).refresh);
  EXPECT_EQ(store_->Size(), 1u);

  // Claude Code was asked for its version with the fixed environment.
  auto calls = base::ReadFile((home_ / ".fake-claude-calls").string());
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(*calls, R"({"args":["--version"],"path":"/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"})"
                    "\n");
}

TEST_F(ClaudeConnectionTest, AnExistingProjectKeepsItsSettingsAndIsBackedUp) {
  // Besides keys to keep, the old file sets model, apiKeyHelper and ANTHROPIC_MODEL, which the
  // connection is expected to overwrite.
  const std::string old =
      "{\"permissions\": {\"allow\": [\"Bash(make:*)\"]},\n \"env\": {\"HTTPS_PROXY\": \"http://proxy:3128\", "
      "\"ANTHROPIC_MODEL\": \"old\"},\n \"model\": \"old\", \"apiKeyHelper\": \"echo old\"}\n";
  WriteSettings(old);
  // Starting at 0644 shows the rewrite tightens the mode to 0600 rather than keeping the old one.
  fs::permissions(SettingsPath(), fs::perms(0644));
  auto shown = Connect(Steps());
  EXPECT_EQ(shown.back(), "answer 1000");
  EXPECT_EQ(shown[shown.size() - 2], kConnected);

  const std::string grant = Grant();
  // HTTPS_PROXY stays inside env and permissions stays after model; every connection-owned key
  // takes the new value.
  EXPECT_EQ(Settings(), Written(grant, "    \"HTTPS_PROXY\": \"http://proxy:3128\",\n",
                                ",\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(make:*)\"\n    ]\n  }"));
  EXPECT_EQ(Mode(SettingsPath()), 0600);
  // The backup is named after the grant, holds the original bytes, and is 0600 inside a 0700
  // folder.
  const fs::path backup = fs::path(c_.backupDirectory) / (grant + ".json");
  auto saved = base::ReadFile(backup.string());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, old);
  EXPECT_EQ(Mode(backup), 0600);
  EXPECT_EQ(Mode(c_.backupDirectory), 0700);
}

TEST_F(ClaudeConnectionTest, SettingsThatChangeWhileTheFlowRunsAreLeftAlone) {
  struct Case {
    const char* name;
    // An empty value means the case starts with no settings file.
    std::string before;  // "" for no file
    std::string meanwhile;
  } cases[] = {
      {"an existing file rewritten", R"({"model":"mine"})", R"({"model":"theirs"})"},
      {"a file created in a new project", "", R"({"permissions":{}})"},
  };
  for (const Case& c : cases) {
    SetUpFresh();
    if (!c.before.empty()) WriteSettings(c.before);
    // Another writer changes the file while the exchange is on its way.
    sim_->SetRequestObserver([&](const RecordedRequest& r, int) {
      if (r.path.find("/claude-code/exchange") != std::string::npos) WriteSettings(c.meanwhile);
    });
    auto shown = Connect(Steps());
    sim_->SetRequestObserver(nullptr);
    // Both rows end with the changed-settings message, and the other writer's content survives
    // untouched.
    EXPECT_EQ(shown, FailedAfterConfirmation(kChanged)) << c.name;
    EXPECT_EQ(Settings(), c.meanwhile) << c.name;
    // The credential saved for the connection was taken back.
    EXPECT_EQ(store_->Size(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(c_.backupDirectory)) << c.name;
  }
}

TEST_F(ClaudeConnectionTest, FailuresAfterTheCredentialWasSavedTakeItBack) {
  // A fixed grant lets each arrange step block the exact backup path,
  // <backupDirectory>/<grant>.json, before the flow runs.
  const std::string grant = "6a0c3a55-1b9e-4f8e-9a37-0d5c1c2b7e11";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    size_t left = 0;  // credentials in the keychain afterwards
  } cases[] = {
      {"no backup folder can be made",
       [&] { std::ofstream(c_.backupDirectory) << "a file where the folder goes"; }, kFallback},
      // A folder already holds the backup's name.
      {"the backup cannot be written",
       [&] { fs::create_directories(fs::path(c_.backupDirectory) / (grant + ".json") / "x"); },
       "Cannot back up existing settings; setup stopped."},
      // The owner learns what stopped the connection, not that the clean-up
      // failed too.
      {"the backup cannot be written nor the credential removed",
       [&] {
         fs::create_directories(fs::path(c_.backupDirectory) / (grant + ".json") / "x");
         // The next keychain delete fails, so the credential stays (left = 1) while the owner
         // still sees only the backup message.
         store_->FailNext(keychain::MemoryStore::Op::kDelete, keychain::kInteractionNotAllowed);
       },
       "Cannot back up existing settings; setup stopped.", 1},
  };
  for (const Case& c : cases) {
    SetUpFresh();
    // Existing settings force the flow to make a backup, which is the step each row breaks.
    WriteSettings(R"({"model":"mine"})");
    // A valid reply with fixed tokens, so the credential is saved before the backup step fails.
    setup_->ScriptNextExchange(SimResponse::Json(
        200, base::json::Write(Value{{"grant_id", grant},
                                     {"token", "ol_client_abc"},
                                     {"refresh_token", "ol_refresh_abc"},
                                     {"access_expires_at", "2030-01-01T00:00:00Z"},
                                     {"model", kModel},
                                     {"compatibility", ClientSetupService::Compatibility(kModel)}})
                 .value()));
    c.arrange();
    auto shown = Connect(Steps());
    EXPECT_EQ(shown, FailedAfterConfirmation(c.text)) << c.name;
    EXPECT_EQ(Settings(), R"({"model":"mine"})") << c.name;
    // Saved, then removed again.
    EXPECT_EQ(store_->Size(), c.left) << c.name;
    // Exactly three keychain calls in every row, including the one whose delete fails.
    EXPECT_EQ(store_->Calls().size(), 3u) << c.name;
  }
}

TEST_F(ClaudeConnectionTest, FailuresBeforeAnythingIsStored) {
  const std::string reinstall = "Reinstall the signed Device Agent in Applications.";
  const std::string incomplete = "Olvenray returned incomplete client access.";
  // Starts from a valid exchange reply and applies the changes: a null value deletes the key,
  // anything else replaces it; for example {"refresh_token": nullptr} drops the refresh token.
  auto reply = [](Value changes) {
    Value r = {{"grant_id", "6a0c3a55-1b9e-4f8e-9a37-0d5c1c2b7e11"},
               {"token", "ol_client_abc"},
               {"refresh_token", "ol_refresh_abc"},
               {"access_expires_at", "2030-01-01T00:00:00Z"},
               {"model", kModel},
               {"compatibility", ClientSetupService::Compatibility(kModel)}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null()) r.erase(it.key());
      else r[it.key()] = it.value();
    }
    return SimResponse::Json(200, base::json::Write(r).value());
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    // When set, the loop also checks that the exchange was the last request the service received.
    bool endsAtExchange = false;  // the service is asked nothing more
  };
  std::vector<Case> cases = {
      {"the exchange is refused", [&] { setup_->ScriptNextExchange(SimResponse::Json(403, R"({"error":"used"})")); },
       "Setup code exchange failed (HTTP 403). Review client access in Olvenray and generate a fresh setup code. "
       "Project settings were not changed."},
      {"the exchange stalls",
       [&] {
         // The reply is held for 5 s while the request limit is 300 ms and the overall wait 600
         // ms, so the flow must give up and report a network or timeout failure.
         SimResponse slow = SimResponse::Json(200, "{}");
         slow.delay = 5s;
         setup_->ScriptNextExchange(slow);
         c_.transport.request = 300ms;
         c_.transport.wait = 600ms;
       },
       "Setup code exchange failed (network connection or timeout). Review client access in Olvenray and generate a "
       "fresh setup code. Project settings were not changed."},
      {"an answer that is not an object", [&] { setup_->ScriptNextExchange(SimResponse::Json(200, "[1,2]")); },
       "Olvenray returned an invalid response."},
      {"an answer of 1 MiB",
       [&] { setup_->ScriptNextExchange(reply(Value{{"model", std::string(1 << 20, 'm')}})); },
       "Setup code exchange failed (HTTP 200). Review client access in Olvenray and generate a fresh setup code. "
       "Project settings were not changed."},
      {"a token of another kind", [&] { setup_->ScriptNextExchange(reply(Value{{"token", "ol_team_abc"}})); },
       incomplete},
      {"no refresh token", [&] { setup_->ScriptNextExchange(reply(Value{{"refresh_token", nullptr}})); }, incomplete},
      {"a grant that is a number", [&] { setup_->ScriptNextExchange(reply(Value{{"grant_id", 7}})); }, incomplete},
      {"a model that is no text", [&] { setup_->ScriptNextExchange(reply(Value{{"model", Value::array()}})); },
       incomplete},
      {"a grant that is no UUID", [&] { setup_->ScriptNextExchange(reply(Value{{"grant_id", "../../escape"}})); },
       reinstall},
      {"no compatibility", [&] { setup_->ScriptNextExchange(reply(Value{{"compatibility", nullptr}})); },
       "The client compatibility contract is missing or unsupported. Update the Device Agent and review the approved "
       "plan."},
      {"an expiry that is no date", [&] { setup_->ScriptNextExchange(reply(Value{{"access_expires_at", "soon"}})); },
       "Olvenray returned an invalid credential expiry."},
      {"an old Claude Code", [&] { FakeClaude({{"stdout", "2.1.200 (Claude Code)\n"}}); },
       "Update Claude Code to a version that supports the qualified full-workflow check (2.1.283 or later)."},
      {"a Claude Code that fails", [&] { FakeClaude({{"stdout", ""}, {"exit", 1}}); },
       "Could not identify the installed Claude Code version."},
      {"a Claude Code that prints megabytes", [&] { FakeClaude({{"stdout", "x"}, {"repeat", 5000000}}); },
       "Could not identify the installed Claude Code version."},
      {"a Claude Code that never exits",
       [&] {
         // The executable never exits; with versionLimit cut to 500 ms the flow stops waiting and
         // reports an unknown version.
         FakeClaude({{"hang", true}});
         c_.tools.versionLimit = 500ms;
       },
       "Could not identify the installed Claude Code version."},
      {"no Claude Code", [&] { fs::remove(home_ / ".local/bin/claude"); },
       "Install Claude Code before connecting this client."},
      {"the app outside Applications",
       [&] { c_.executable = "/Users/me/Downloads/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup"; },
       reinstall},
  };
  // Tokens the credential store could not read back, and models no file
  // or launch line could carry.
  for (const auto& p : setupapp_test::UnstorableTokenPairs("ol_client_abc", "ol_refresh_abc")) {
    // p is captured by copy because the vector being looped over is a temporary that is destroyed
    // when this loop ends, before the lambda runs.
    cases.push_back({p.name,
                     [&, p] {
                       setup_->ScriptNextExchange(reply(Value{{"token", p.access}, {"refresh_token", p.refresh}}));
                     },
                     incomplete, true});
  }
  for (const auto& m : setupapp_test::UnwritableModels(kModel)) {
    cases.push_back({m.name,
                     [&, m] {
                       // The compatibility names the same bad model, so only the model text can
                       // cause the failure.
                       setup_->ScriptNextExchange(reply(
                           Value{{"model", m.text}, {"compatibility", ClientSetupService::Compatibility(m.text)}}));
                     },
                     incomplete, true});
  }
  // Every row must leave no settings, no .claude folder and no keychain call at all, not even a
  // save followed by a removal.
  for (const Case& c : cases) {
    SetUpFresh();
    c.arrange();
    auto shown = Connect(Steps());
    EXPECT_EQ(shown, FailedAfterConfirmation(c.text)) << c.name;
    EXPECT_EQ(Settings(), "(none)") << c.name;
    EXPECT_FALSE(fs::exists(project_ / ".claude")) << c.name;
    EXPECT_EQ(store_->Size(), 0u) << c.name;
    EXPECT_EQ(store_->Calls().size(), 0u) << c.name;
    if (c.endsAtExchange) {
      ASSERT_EQ(Exchanges().size(), 1u) << c.name;
      // The newest request's path equals the exchange's path, so no request followed the exchange.
      EXPECT_EQ(sim_->Requests().back().path, Exchanges()[0].path) << c.name;
    }
  }
}

TEST_F(ClaudeConnectionTest, FailuresBeforeTheExchange) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<json> steps;
    std::vector<std::string> shown;
  } cases[] = {
      {"no device state", [&] { fs::remove(c_.statePath); }, {{{"key", "return"}}},
       {kFailed + kFallback + "\n[OK]", "answer 1000"}},
      {"a device id that is no UUID", [&] { WriteState(R"({"device_id":"3f2a","agent_token":"t"})"); },
       {{{"key", "return"}}}, {kFailed + "Connect this Mac to Olvenray first.\n[OK]", "answer 1000"}},
      {"a state that is not all strings", [&] { WriteState(R"({"device_id":")" + kDevice + R"(","agent_token":1})"); },
       {{{"key", "return"}}}, {kFailed + "Connect this Mac to Olvenray first.\n[OK]", "answer 1000"}},
      {"a blocked device",
       [&] { setup_->SetPreflight("claude-code", {ClientSetupService::Preflight("blocked", "This Mac was removed.")}); },
       {{{"key", "return"}}},
       {Browser(), "progress: Connect Claude Code: Checking this Mac's setup requirements\u2026",
        "progress text: This Mac was removed.\n\nContinue in your browser. No setup code is needed yet. This window "
        "continues when the device is ready.",
        "progress closed", kFailed + "This Mac was removed.\n[OK]", "answer 1000"}},
  };
  for (const Case& c : cases) {
    SetUpFresh();
    c.arrange();
    EXPECT_EQ(Connect(c.steps), c.shown) << c.name;
    // None of these rows may reach the exchange.
    EXPECT_TRUE(Exchanges().empty()) << c.name;
  }
}

TEST_F(ClaudeConnectionTest, BadProjectsAndCodes) {
  const std::string enter = "Enter a current setup code from Olvenray.";
  const std::string links = "Symbolic links are not supported for Claude Code settings.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string typed;
    std::string text;
  };
  std::vector<Case> cases = {
      {"a code of another kind", [] {}, "olc_setup_1234", enter},
      {"a code of 128 characters", [] {}, "olh_setup_" + std::string(118, 'a'), enter},
      {"a code with a control character", [] {}, "olh_setup_ab\x1b[2Jcd", enter},
      {"a code with a line break inside", [] {}, "olh_setup_ab\ncd", enter},
      {"an empty code", [] {}, " \n", enter},
      {"a settings file that is a link",
       [&] {
         std::ofstream(dir_ / "elsewhere.json") << "{}";
         fs::create_directories(project_ / ".claude");
         fs::create_symlink(dir_ / "elsewhere.json", SettingsPath());
       },
       kCode, links},
      {".claude that is a link",
       [&] {
         fs::create_directories(dir_ / "other/.claude");
         fs::create_symlink(dir_ / "other/.claude", project_ / ".claude");
       },
       kCode, links},
      {"a settings file that is no object", [&] { WriteSettings("[]"); }, kCode,
       "The existing Claude Code settings could not be read."},
      {"a settings file that is no JSON", [&] { WriteSettings("{\"model\": "); }, kCode, kFallback},
      {"a settings file of more than 1 MiB",
       [&] { WriteSettings("{\"x\":\"" + std::string(1 << 20, 'x') + "\"}"); }, kCode,
       "The existing Claude Code settings could not be read."},
      {"a project that is a link",
       [&] {
         fs::create_directories(dir_ / "real-project");
         fs::remove_all(project_);
         fs::create_directory_symlink(dir_ / "real-project", project_);
       },
       kCode, links},
      {"a project that is a file",
       [&] {
         fs::remove_all(project_);
         std::ofstream(project_) << "not a folder";
       },
       kCode, kFallback},
  };
  // pasted outlives every case, so the c_str() pointers stored in the table remain valid for the
  // whole test.
  const auto pasted = setupapp_test::CodesWithControlCharacters("olh_setup_");
  for (const auto& code : pasted) {
    cases.push_back({code.name.c_str(), [] {}, code.typed, enter});
  }
  for (const Case& c : cases) {
    SetUpFresh();
    c.arrange();
    std::vector<json> steps = Steps(c.typed);
    // Keeps the first three steps (the code button, the typed code and Choose project); the folder
    // is added only when the code is expected to pass, and return dismisses the failure alert.
    steps.resize(3);  // the code and its button
    // A rejected code ends at the code prompt, so neither the folder picker nor a folder step
    // appears.
    const bool codeOK = c.text != enter;
    if (codeOK) steps.push_back({{"folder", project_.string()}});
    steps.push_back({{"key", "return"}});
    auto shown = Connect(steps);
    std::vector<std::string> want = {Browser(),
                                     "progress: Connect Claude Code: Checking this Mac's setup requirements\u2026",
                                     "progress closed",
                                     kAuthorize,
                                     "answer 1000",
                                     kAskCode,
                                     "answer 1000"};
    if (codeOK) want.push_back(kChoose);
    want.insert(want.end(), {kFailed + c.text + "\n[OK]", "answer 1000"});
    EXPECT_EQ(shown, want) << c.name;
    // Neither bad codes nor bad projects reach the exchange or store a credential.
    EXPECT_TRUE(Exchanges().empty()) << c.name;
    EXPECT_EQ(store_->Size(), 0u) << c.name;
  }

  // The longest code there is, 127 characters, is taken.
  SetUpFresh();
  // 10 prefix characters plus 117 gives 127, one under the rejected 128-character row; the
  // trailing "\r\n" is trimmed.
  const std::string longest = "olh_setup_" + std::string(117, 'z');
  // The service must accept this code too, or the exchange would refuse it.
  setup_->AcceptCode(longest, kModel, ClientSetupService::Compatibility(kModel));
  auto shown = Connect(Steps(longest + "\r\n"));
  EXPECT_EQ(shown[shown.size() - 2], kConnected);
}

TEST_F(ClaudeConnectionTest, TheOwnerMayStopAtEveryStep) {
  struct Case {
    const char* name;
    std::vector<json> steps;
  } cases[] = {
      {"Close while waiting",
       {{{"click", "Close"}, {"in", "progress"}, {"when", "Not yet."}}}},
      {"Continue in browser", {{{"click", "Continue in browser"}}}},
      {"Cancel at the code", {{{"click", "I have a setup code"}}, {{"click", "Cancel"}}}},
      {"no folder chosen",
       {{{"click", "I have a setup code"}}, {{"type", kCode}}, {{"click", "Choose project"}}, {{"folder", nullptr}}}},
      {"Cancel at the confirmation",
       {{{"click", "I have a setup code"}},
        {{"type", kCode}},
        {{"click", "Choose project"}},
        {{"folder", project_.string()}},
        {{"click", "Cancel"}}}},
  };
  for (const Case& c : cases) {
    SetUpFresh();
    // Only this row needs a waiting preflight; the 30 s pause keeps the flow in its wait when
    // Close is clicked.
    if (std::string(c.name) == "Close while waiting") {
      setup_->SetPreflight("claude-code", {ClientSetupService::Preflight("waiting", "Not yet.")});
      c_.readiness.pause = 30s;
    }
    auto shown = Connect(c.steps);
    // Neither the failure title nor the success title may appear; stopping is silent.
    for (const std::string& line : shown) {
      EXPECT_EQ(line.find("did not finish"), std::string::npos) << c.name;
      EXPECT_EQ(line.find("connected"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(Exchanges().empty()) << c.name;
    EXPECT_EQ(Settings(), "(none)") << c.name;
  }
}

// ---- Model refresh.

class ClaudeRefreshTest : public ClaudeConnectionTest {
 protected:
  // A project connected to a grant whose credential is stored and whose
  // contract the service now answers with `now`.
  std::string Connected(const Value& now, const std::string& extra = R"("permissions":{"allow":["Read"]},)") {
    // Issues a credential pair at the service for a new grant, stores it through claudeKey, sets
    // the contract the service will answer, and writes settings whose helper names the installed
    // executable and the grant; extra must end with a comma.
    const std::string grant = newUUID();
    auto pair = credentials_->Issue(grant, false);
    claudeKey(grant, pair.access, pair.refresh, pair.expiresAt, false, c_.credentials);
    credentials_->SetCompatibility(grant, now);
    // The settings carry an old model and an unrelated env key, KEEP, so a refresh can be seen to
    // replace only what it owns.
    WriteSettings("{" + extra + R"("model":"old-model","apiKeyHelper":"\")" + kInstalledSetupExecutable +
                  R"(\" --claude-key )" + grant + R"(","env":{"ANTHROPIC_MODEL":"old-model","KEEP":"1"}})");
    return grant;
  }
};

TEST_F(ClaudeRefreshTest, TheContractChanged) {
  // A context of 8192 tokens is expected to produce CLAUDE_CODE_MAX_CONTEXT_TOKENS 8192 and
  // MAX_OUTPUT 2048, against 32768 and 4096 under the default contract.
  const std::string grant = Connected(ClientSetupService::Compatibility("new-model", "claude_code", 8192));
  // Where the app runs does not matter: the helper names the installed app.
  c_.executable = "/somewhere/else/OlvenraySetup";
  auto shown = Refresh(project_.string());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "folder: Choose the connected Claude Code project to refresh.",
                       "alert: Claude Code model settings updated\nRestart Claude Code in this project to use the "
                       "currently approved model. Your existing authorization and other project settings were "
                       "preserved.\n[OK]",
                       "answer 1000"}));
  // The file is parsed rather than compared as text because the refresh is checked by the fields
  // it changes and the ones it keeps.
  auto written = base::json::ParseExact(Settings());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)["model"], "new-model");
  EXPECT_EQ((*written)["apiKeyHelper"],
            "\"" + std::string(kInstalledSetupExecutable) + "\" --claude-key " + grant);
  EXPECT_EQ((*written)["permissions"], Value({{"allow", {"Read"}}}));
  EXPECT_EQ((*written)["env"]["ANTHROPIC_MODEL"], "new-model");
  EXPECT_EQ((*written)["env"]["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "8192");
  EXPECT_EQ((*written)["env"]["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "2048");
  EXPECT_EQ((*written)["env"]["KEEP"], "1");
  EXPECT_EQ(Mode(SettingsPath()), 0600);
  // No backup, and the credential untouched.
  EXPECT_FALSE(fs::exists(c_.backupDirectory));
  EXPECT_EQ(store_->Size(), 1u);
  // One compatibility request, authenticated with the grant's current access token read from the
  // keychain.
  auto compat = sim_->RequestsTo("/device-client/v1/compatibility");
  ASSERT_EQ(compat.size(), 1u);
  EXPECT_EQ(compat[0].Header("Authorization"), "Bearer " + credentials_->Current(grant).access);
}

TEST_F(ClaudeRefreshTest, Failures) {
  const std::string notConnected = "Connect this Claude Code project through Olvenray first.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  } cases[] = {
      {"settings changed meanwhile",
       [&] {
         // The observer rewrites settings when the compatibility request arrives, after the file
         // was read but before it is written.
         Connected(ClientSetupService::Compatibility("new-model"));
         sim_->SetRequestObserver([&](const RecordedRequest& r, int) {
           if (r.path == "/device-client/v1/compatibility") WriteSettings(R"({"model":"theirs"})");
         });
       },
       "Project settings changed during refresh. Retry to preserve your changes."},
      {"a project that was never connected", [&] { WriteSettings(R"({"model":"m"})"); }, notConnected},
      {"a project of an organisation's model",
       [&] {
         // A helper using --team-key instead of --claude-key is treated as not connected.
         WriteSettings(R"({"apiKeyHelper":"\")" + std::string(kInstalledSetupExecutable) + R"(\" --team-key )" +
                       newUUID() + R"("})");
       },
       notConnected},
      {"a helper naming another app",
       [&] { WriteSettings(R"({"apiKeyHelper":"\"/tmp/x\" --claude-key )" + newUUID() + R"("})"); }, notConnected},
      {"a grant that is no UUID",
       [&] {
         // A recognised helper whose grant is not a UUID gets its own message, unlike the
         // not-connected rows.
         WriteSettings(R"({"apiKeyHelper":"\")" + std::string(kInstalledSetupExecutable) +
                       R"(\" --claude-key not-a-grant"})");
       },
       "This project's Olvenray authorization could not be read."},
      {"no settings file", [] {}, "Review this project's access in Olvenray and retry."},
      {"a settings file that is a link",
       [&] {
         std::ofstream(dir_ / "elsewhere.json") << "{}";
         fs::create_directories(project_ / ".claude");
         fs::create_symlink(dir_ / "elsewhere.json", SettingsPath());
       },
       "Symbolic links are not supported for project settings."},
      {"a project that is a link",
       [&] {
         fs::create_directories(dir_ / "real");
         fs::remove_all(project_);
         fs::create_directory_symlink(dir_ / "real", project_);
       },
       "Symbolic links are not supported for project settings."},
      {"settings that are no object", [&] { WriteSettings("[1]"); }, "The project settings could not be read."},
      {"settings of more than 1 MiB", [&] { WriteSettings("{\"x\":\"" + std::string(1 << 20, 'x') + "\"}"); },
       "The project settings could not be read."},
      {"an empty model", [&] { Connected(Value{{"model", ""}}); },
       "The project authorization changed. Refresh the project again."},
      {"a contract this build does not know",
       [&] {
         // A contract version this build does not handle gets the same message as a missing
         // contract.
         Value compat = ClientSetupService::Compatibility("new-model");
         compat["version"] = 9;
         Connected(compat);
       },
       "The client compatibility contract is missing or unsupported. Update the Device Agent and review the approved "
       "plan."},
      {"the service refuses",
       [&] {
         Connected(ClientSetupService::Compatibility("new-model"));
         // Replaces the compatibility route so it answers 503.
         sim_->On("GET", "/device-client/v1/compatibility",
                 [](const RecordedRequest&) { return SimResponse::Json(503, "{}"); });
       },
       "Could not refresh the approved model. Check device connectivity and this project's access in Olvenray, then "
       "retry. Project settings were not changed."},
      {"no credential for the grant",
       [&] {
         const std::string grant = Connected(ClientSetupService::Compatibility("new-model"));
         // Called with no tokens and true, claudeKey leaves no readable credential, and the
         // expected message names keychain_missing.
         claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, true, c_.credentials);
       },
       "Olvenray credential storage is unavailable (keychain_missing)."},
  };
  for (const Case& c : cases) {
    SetUpFresh();
    c.arrange();
    // Taken after arrange, so every row except the changed-settings one must leave the file
    // exactly as the arrange step wrote it.
    const std::string before = Settings();
    auto shown = Refresh(project_.string());
    sim_->SetRequestObserver(nullptr);
    EXPECT_EQ(shown, (std::vector<std::string>{"folder: Choose the connected Claude Code project to refresh.",
                                               "alert: Project refresh did not finish\n" + c.text + "\n[OK]",
                                               "answer 1000"}))
        << c.name;
    // The changed-settings row must keep the other writer's content rather than the one read
    // before the refresh.
    if (std::string(c.name) != "settings changed meanwhile") EXPECT_EQ(Settings(), before) << c.name;
    else EXPECT_EQ(Settings(), R"({"model":"theirs"})");
  }

  // No folder chosen: nothing at all.
  auto backend = std::make_shared<window::ScriptedBackend>(std::vector<json>{{{"folder", nullptr}}}, "");
  showClaudeModelRefresh(*backend, c_);
  EXPECT_EQ(setupapp_test::Shown(backend->Transcript()),
            std::vector<std::string>{"folder: Choose the connected Claude Code project to refresh."});
}

}  // namespace
}  // namespace setupapp
