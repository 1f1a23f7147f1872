// The built app connects a project's OpenCode from the coding-tool menu,
// against the simulated service and the session's keychain, with a stand-in
// opencode installed in a temporary home. The dialogs are checked word for
// word from the scripted window backend's transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/keychain/keychain.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/opencode/opencode_project.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "testing/client_setup.h"
#include "testing/scratch_locale.h"
#include "testing/run_program.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::ClientSetupService;
using testing_support::ServiceSim;

// The device the agent state file names; the device page URL and the exchange path the tests check
// are both built from it.
const std::string kDevice = "7d3e4f10-2b6a-4c1d-9e8f-0a1b2c3d4e5f";
const std::string kAgentToken = "agent-token-e2e";
// A code with the prefix this flow takes; the Failures test shows a code with another prefix
// refused before the service is asked.
const std::string kCode = "olh_setup_opencode";

// Each test gets a fresh folder holding a home and a project whose name has an apostrophe, so the
// launch lines shown to the user must quote it for the shell.
class OpenCodeConnectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("oc-e2e");
    home_ = dir_ / "home";
    project_ = dir_ / "Bob's Project";
    fs::create_directories(project_);
    const fs::path state = home_ / "Library/Application Support/olvenray-device-agent/state.json";
    fs::create_directories(state.parent_path());
    // The agent state carries the same device id and agent token the setup service was built with,
    // so the app's requests match what the simulated service expects; mode 0600 makes the file
    // readable by its owner alone.
    ASSERT_EQ(base::WriteFileAtomic(
                  state.string(), R"({"device_id":")" + kDevice + R"(","agent_token":")" + kAgentToken + R"("})", 0600),
              nullptr);
    fs::create_directories(home_ / ".opencode/bin");
    // The app looks for the tool at this path: the Failures test removes the folder and gets the
    // install refusal instead of the flow.
    std::ofstream(home_ / ".opencode/bin/opencode") << "#!/bin/sh\nexit 0\n";
    fs::permissions(home_ / ".opencode/bin/opencode", fs::perms::owner_all);
    env_ = setupapp_test::AppEnvironment(home_, sim_);
  }
  void TearDown() override {
    // Credentials live in the session's keychain rather than under dir_, so each grant the service
    // issued is deleted by hand; a missing item is not treated as an error.
    for (const auto& issued : setup_.IssuedGrants()) (void)keychain::UserKeychain()->Delete(deviceQuery(issued.grant));
    fs::remove_all(dir_);
  }

  // Runs the app through the menu item with the flow's steps; returns what
  // the flow showed and did, from its first dialog on (the main window's own
  // events left out).
  std::vector<json> Connect(const std::vector<json>& flow) {
    // The menu item, the local-model entry and Continue come first, the flow's own steps follow,
    // and a final Escape key ends the script.
    std::vector<json> steps = {{{"click", "Connect coding tools"}},
                               {{"select", "Model on this Mac \u2014 OpenCode"}},
                               {{"click", "Continue"}}};
    steps.insert(steps.end(), flow.begin(), flow.end());
    steps.push_back({{"key", "escape"}});
    const fs::path script = dir_ / "script.json", transcript = dir_ / "transcript.jsonl";
    // A transcript left by an earlier Connect in the same test would otherwise be read again.
    fs::remove(transcript);
    std::ofstream(script) << json(steps).dump();
    // The script and transcript paths go into a copy, so env_ keeps only what SetUp and the test
    // put there.
    auto env = env_;
    env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
    env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
    ran_ = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {}, env, dir_.string());
    std::vector<json> lines;
    std::ifstream in(transcript);
    bool inFlow = false;
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line);
      const std::string event = l.value("event", "");
      // A step the backend could not perform, or a script that ran out before the app finished,
      // fails the test, but reading goes on so the transcript is still returned.
      if (event == "step_error" || event == "script_exhausted") ADD_FAILURE() << line;
      // The flow begins after the menu's confirmation and ends when the main
      // window is back.
      if (!inFlow && event == "answer" && l.value("dialog", "") == "alert" && l["accessory"].is_object() &&
          l["accessory"]["controls"][0]["kind"] == "popup") {
        inFlow = true;
        continue;
      }
      // Any panel event means the main window is shown again, so reading stops before its events.
      if (inFlow && (event == "panel_update" || event == "panel_open" || event == "panel")) break;
      if (inFlow) lines.push_back(l);
    }
    return lines;
  }

  static json Alert(const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons = {"OK"}, json accessory = nullptr) {
    return setupapp_test::AlertShown(message, informative, buttons, accessory);
  }
  // 1000 is the code recorded for the first button, as the clicks on Choose project and on the
  // Terminal button show below.
  static json Answer(int code, json accessory = nullptr) { return setupapp_test::AlertAnswered(code, accessory); }
  static json CodeField(size_t typed) { return setupapp_test::CodeField(typed); }
  // The app opens the device's page on the service host before any dialog; the backend reports it
  // as opened.
  json OpenDevicePage() const {
    return {{"event", "open_url"},
            {"url", "https://" + testing_support::ServiceHost() + "/connections/dedicated-hardware/devices/" + kDevice +
                        "/opencode"},
            {"opened", true}};
  }
  static json AskCode() {
    // The code prompt as first shown, its field still empty (zero characters typed).
    return Alert("Authorize OpenCode in Olvenray",
                 "Paste the fresh five-minute setup code, then choose the project to configure.",
                 {"Choose project", "Cancel"}, CodeField(0));
  }
  static json Folder() { return setupapp_test::FolderAsked(); }
  static json Failed(const std::string& text) {
    return Alert("OpenCode setup did not finish", text);
  }

  fs::path dir_, home_, project_;
  std::map<std::string, std::string> env_;
  // Declared before the two services so it is constructed first; both are built from it in their
  // initializers.
  ServiceSim sim_;
  ClientCredentialService credentials_{sim_};
  ClientSetupService setup_{sim_, credentials_, kDevice, kAgentToken};
  setupapp_test::Ran ran_;
};

TEST_F(OpenCodeConnectionE2E, ConnectsAndOpensTerminal) {
  // The service will accept kCode and grant the qwen3-coder model with the tool's compatibility
  // contract.
  setup_.AcceptCode(kCode, "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  // An existing provider and a top-level key, which must survive the merge (checked below).
  std::ofstream(project_ / "opencode.json") << R"({"provider": {"other": {"name": "o"}}, "theme": "dark"})";
  // Surrounding spaces and a newline the app must trim; the field still reports all 22 typed
  // characters (2 + 18 + 2).
  const std::string typed = "  " + kCode + " \n";
  auto lines = Connect({{{"type", typed}, {"field", 0}},
                        {{"click", "Choose project"}},
                        {{"folder", project_.string()}},
                        {{"click", "Open OpenCode in Terminal"}}});
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  ASSERT_EQ(setup_.IssuedGrants().size(), 1u);
  const std::string grant = setup_.IssuedGrants()[0].grant;
  const std::string record = openCodeProjectFile(project_.string(), home_.string());
  // The Terminal launcher sits beside the record: dropping the last five characters, the ".json"
  // suffix, and adding ".command" turns record.json into record.command.
  const std::string command = record.substr(0, record.size() - 5) + ".command";
  // The launch line quotes the folder for the shell: the apostrophe closes the quote, appears
  // escaped and reopens it, so dir/A's B becomes 'dir/A'\''s B'.
  const std::string quoted = "'" + dir_.string() + "/Bob'\\''s Project'";

  // The whole flow in order: the device page, a progress window with its fixed frame, the code
  // prompt and its answer, the folder prompt, the success alert with the two launch lines, its
  // answer, and the Terminal launcher opened.
  const std::vector<json> want = {
      OpenDevicePage(),
      {{"event", "progress_open"},
       {"id", 1},
       {"title", "Connect OpenCode"},
       {"text", "Checking this Mac's setup requirements\u2026"},
       {"content", {470, 190}},
       {"label", {20, 65, 430, 105}},
       {"button", {{"title", "Close"}, {"frame", {175, 15, 120, 32}}}}},
      {{"event", "progress_close"}, {"id", 1}},
      AskCode(),
      Answer(1000, CodeField(typed.size())),
      Folder(),
      Alert("OpenCode project authorization saved",
            "Project authorization was updated. Close the old OpenCode tab and open a new one in VS Code; an "
            "already-running session keeps its previous authorization. Existing providers were preserved and "
            "credentials remain in Keychain. You can also start it with:\n\ncd " +
                quoted + "\n'" + setupapp_test::BundledSetup() + "' --project-opencode " + quoted,
            {"Open OpenCode in Terminal", "Done"}),
      Answer(1000),
      {{"event", "open_file"}, {"path", command}, {"opened", true}},
  };
  // Comparing the size first dumps the whole transcript when the flow took another path; then each
  // event is checked with its index.
  ASSERT_EQ(lines.size(), want.size()) << json(lines).dump(1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;

  // The project's files, the record and the credential.
  auto settings = json::parse(*base::ReadFile((project_ / "opencode.json").string()));
  EXPECT_EQ(settings["provider"]["other"], json::parse(R"({"name": "o"})"));
  EXPECT_EQ(settings["model"], "olvenray-local/qwen3-coder");
  // The provider names an environment variable; the token itself stays in the keychain, which the
  // scan below confirms.
  EXPECT_EQ(settings["provider"]["olvenray-local"]["options"]["apiKey"], "{env:OLVENRAY_LOCAL_API_KEY}");
  EXPECT_EQ(json::parse(*base::ReadFile(record)), json({{"grant", grant}, {"project", project_.string()}}));
  // Created from nothing, the editor settings hold just the terminal PATH, with the project
  // launcher's folder before the inherited PATH.
  EXPECT_EQ(json::parse(*base::ReadFile((project_ / ".vscode/settings.json").string())),
            json::parse(R"({"terminal.integrated.env.osx": {"PATH": ")" + project_.string() +
                        R"(/.cache/opencode/bin:${env:PATH}"}})"));
  EXPECT_TRUE(fs::exists(project_ / ".cache/opencode/bin/opencode"));
  EXPECT_TRUE(fs::exists(command));
  // The keychain item under the grant's query decodes to the access token the service issued.
  EXPECT_EQ(std::get<ClaudeCredential>(decodeDeviceCredential(readClientCredential(*keychain::UserKeychain(),
                                                                                   deviceQuery(grant))))
                .accessToken,
            setup_.IssuedGrants()[0].pair.access);
  // No token in any file of the project or the home.
  for (const fs::path& root : {project_, home_}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Anything but a regular file is skipped; every regular file under both roots is read whole.
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(base::ReadFile(e.path().string())->find(setup_.IssuedGrants()[0].pair.access), std::string::npos)
          << e.path();
    }
  }
}

// The app runs in the owner's locale, which writes 13.5 as "13,5" for a
// German owner: numbers in their VS Code settings read all the same.
TEST_F(OpenCodeConnectionE2E, ConnectsUnderADecimalCommaLocale) {
  // A locale built in the test folder whose decimal separator is a comma; LOCPATH and LC_ALL make
  // the app run in it.
  auto locale = testing_support::MakeCommaLocale((dir_ / "locale").string());
  ASSERT_TRUE(locale.ok()) << base::Text(locale.error());
  env_["LOCPATH"] = locale->path;
  env_["LC_ALL"] = locale->name;
  // With LOCPATH set, glibc's newlocale (called by p11-kit as it loads)
  // drops the search path it built, which LeakSanitizer would lay at the
  // app's door. Nothing of ours builds such paths.
  const fs::path suppressions = dir_ / "lsan-suppressions";
  std::ofstream(suppressions) << "leak:__argz_add_sep\n";
  std::string& lsan = env_["LSAN_OPTIONS"];
  // Appends to any existing LSAN_OPTIONS with a colon: "a=1" becomes "a=1:suppressions=...", an
  // empty value just "suppressions=...".
  lsan += (lsan.empty() ? "" : ":") + std::string("suppressions=") + suppressions.string();
  setup_.AcceptCode(kCode, "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  fs::create_directories(project_ / ".vscode");
  // JSON5 with a comment and a trailing comma: the expected file below drops both, keeps 13.5 with
  // its dot, indents by two spaces and ends without a newline.
  std::ofstream(project_ / ".vscode/settings.json") << "{\n  // mine\n  \"editor.fontSize\": 13.5,\n}\n";
  auto lines = Connect({{{"type", kCode}, {"field", 0}},
                        {{"click", "Choose project"}},
                        {{"folder", project_.string()}},
                        {{"click", "Done"}}});
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["message"], "OpenCode project authorization saved") << lines[lines.size() - 2];
  EXPECT_EQ(*base::ReadFile((project_ / ".vscode/settings.json").string()),
            "{\n  \"editor.fontSize\": 13.5,\n  \"terminal.integrated.env.osx\": {\n    \"PATH\": \"" +
                project_.string() + "/.cache/opencode/bin:${env:PATH}\"\n  }\n}");
}

TEST_F(OpenCodeConnectionE2E, TerminalThatDoesNotOpen) {
  setup_.AcceptCode(kCode, "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  // The open_file step makes the backend report that the Terminal launcher did not open, which
  // leads to the fallback alert with one OK.
  auto lines = Connect({{{"type", kCode}, {"field", 0}},
                        {{"click", "Choose project"}},
                        {{"folder", project_.string()}},
                        {{"click", "Open OpenCode in Terminal"}},
                        {{"open_file", false}},
                        {{"click", "OK"}}});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            Alert("Authorization saved; OpenCode did not open",
                  "Open a new OpenCode tab in VS Code for this project. Existing sessions retain their old "
                  "authorization."));
  EXPECT_EQ(lines.back(), Answer(1000));
}

// The scenarios run in order on one fixture and build on each other: the editor settings file
// stays until the link scenario removes it, and the link stays until the last scenario removes it.
TEST_F(OpenCodeConnectionE2E, Failures) {
  // Without OpenCode nothing else happens, not even the device page.
  fs::remove_all(home_ / ".opencode");
  // No code prompt appears, so the one OK click is the whole script.
  auto lines = Connect({{{"click", "OK"}}});
  EXPECT_EQ(lines, (std::vector<json>{Failed("Install OpenCode before connecting this client."), Answer(1000)}));
  // Runs SetUp again to put the tool and a fresh environment back for the scenarios that follow.
  SetUp();

  // Settings VS Code cannot have written back stop the flow before the code
  // is spent.
  setup_.AcceptCode(kCode, "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  fs::create_directories(project_ / ".vscode");
  // Valid JSON, but not an object, so it cannot be read as editor settings.
  std::ofstream(project_ / ".vscode/settings.json") << "[]";
  lines = Connect({{{"type", kCode}, {"field", 0}},
                   {{"click", "Choose project"}},
                   {{"folder", project_.string()}},
                   {{"click", "OK"}}});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], Failed("The existing VS Code settings could not be read. They were not changed."));
  // No grant was issued, so the code was not spent.
  EXPECT_TRUE(setup_.IssuedGrants().empty());

  // So are values that JSON cannot hold, and the file stays as it was.
  const std::string notJson = "{\"editor.x\": [1.50, NaN], // mine\n}";
  std::ofstream(project_ / ".vscode/settings.json") << notJson;
  lines = Connect({{{"type", kCode}, {"field", 0}},
                   {{"click", "Choose project"}},
                   {{"folder", project_.string()}},
                   {{"click", "OK"}}});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], Failed("The existing VS Code settings hold Infinity or NaN, which cannot be saved "
                                            "as JSON. They were not changed."));
  EXPECT_EQ(*base::ReadFile((project_ / ".vscode/settings.json").string()), notJson);
  EXPECT_TRUE(setup_.IssuedGrants().empty());
  EXPECT_FALSE(fs::exists(project_ / "opencode.json"));

  // A code of another flow is refused, and so is one with a control
  // character inside, before the service is asked.
  std::vector<std::string> refused = {"olt_setup_x"};
  for (const auto& code : setupapp_test::CodesWithControlCharacters("olh_setup_")) refused.push_back(code.typed);
  for (const std::string& typed : refused) {
    SCOPED_TRACE(json(typed).dump());
    // Only the code step and Choose project: the refusal comes before the folder prompt, so there
    // is no folder step.
    lines = Connect({{{"type", typed}, {"field", 0}}, {{"click", "Choose project"}}, {{"click", "OK"}}});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], Failed("Enter a current setup code from Olvenray."));
  }
  // The exchange endpoint was not called for any of the refused codes.
  EXPECT_TRUE(sim_.RequestsTo("/device-agent/v1/devices/" + kDevice + "/opencode/exchange").empty());

  // A link in the project: the credential stored for the grant is removed
  // again and nothing is written.
  fs::remove_all(project_ / ".vscode");
  fs::create_directories(dir_ / "elsewhere");
  // The project's .cache is a link out of the project, where the launcher would be written.
  fs::create_symlink(dir_ / "elsewhere", project_ / ".cache");
  lines = Connect({{{"type", kCode}, {"field", 0}},
                   {{"click", "Choose project"}},
                   {{"folder", project_.string()}},
                   {{"click", "OK"}}});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], Failed("Symbolic links are not supported for project authorization."));
  // This is the first scenario to reach the exchange, so exactly one grant exists; its keychain
  // item has been removed again.
  ASSERT_EQ(setup_.IssuedGrants().size(), 1u);
  EXPECT_THROW(readClientCredential(*keychain::UserKeychain(), deviceQuery(setup_.IssuedGrants()[0].grant)),
               ClaudeSetupFailure);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(project_ / "opencode.json"));

  // A token the credential store could not read back, or a model no file or
  // launch line could carry: nothing is stored, nothing written and nothing
  // more asked of the service.
  fs::remove(project_ / ".cache");
  const std::string grant = "6a0c3a55-1b9e-4f8e-9a37-0d5c1c2b7e11";
  // The last of the token pairs the store could not read back is the one case of its kind.
  const auto pair = setupapp_test::UnstorableTokenPairs("ol_client_abc", "ol_refresh_abc").back();
  struct Case {
    std::string name, token, refresh, model;
  };
  std::vector<Case> cases = {{pair.name, pair.access, pair.refresh, "qwen3-coder"}};
  for (const auto& m : setupapp_test::UnwritableModels("qwen3-coder")) {
    cases.push_back({m.name, "ol_client_abc", "ol_refresh_abc", m.text});
  }
  const std::string exchangePath = "/device-agent/v1/devices/" + kDevice + "/opencode/exchange";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A complete exchange reply apart from the case's token or model; the grant id is fixed so the
    // keychain can be checked for it afterwards.
    const base::json::Value reply = {{"grant_id", grant},
                                     {"token", c.token},
                                     {"refresh_token", c.refresh},
                                     {"access_expires_at", "2030-01-01T00:00:00Z"},
                                     {"model", c.model},
                                     {"compatibility", ClientSetupService::Compatibility(c.model, "opencode")}};
    // The next exchange answers with this reply instead of the accepted code's grant.
    setup_.ScriptNextExchange(testing_support::SimResponse::Json(200, base::json::Write(reply).value()));
    // Counted before the run so exactly one new exchange can be required afterwards.
    const size_t exchanges = sim_.RequestsTo(exchangePath).size();
    lines = Connect({{{"type", kCode}, {"field", 0}},
                     {{"click", "Choose project"}},
                     {{"folder", project_.string()}},
                     {{"click", "OK"}}});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], Failed("Olvenray returned incomplete OpenCode access."));
    std::optional<std::string> stored;
    EXPECT_EQ(keychain::UserKeychain()->Copy(deviceQuery(grant), stored), keychain::kItemNotFound);
    (void)keychain::UserKeychain()->Delete(deviceQuery(grant));  // the session's keyring keeps nothing of a failure
    EXPECT_FALSE(fs::exists(project_ / "opencode.json"));
    EXPECT_FALSE(fs::exists(project_ / ".cache"));
    EXPECT_EQ(sim_.RequestsTo(exchangePath).size(), exchanges + 1);
    // The exchange is the last request the service saw: nothing followed it.
    EXPECT_EQ(sim_.Requests().back().path, exchangePath);
  }
}

}  // namespace
}  // namespace setupapp
