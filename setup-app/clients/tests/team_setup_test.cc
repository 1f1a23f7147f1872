// Team setup for Claude Code, OpenCode and Pi against the simulated team
// exchange, through the scripted window backend: the dialogs word for word,
// the project's files, the team credential, and every way it stops.
#include "setup-app/clients/team_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory_store.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/opencode/opencode_project.h"
#include "setup-app/clients/pi/pi_configuration.h"
#include "setup-app/clients/credentials/credential_lock.h"
#include "setup-app/clients/settings.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/uuid.h"
#include "testing/client_setup.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::ServiceSim;
using testing_support::SimResponse;
using testing_support::TeamSetupService;

// Carries the team setup prefix, so acceptableTeamCode takes it, and the simulated service knows
// it only once a test calls team_.AcceptCode with it.
const std::string kCode = "ol_team_setup_4f2a9c";
// A fixed grant in UUID form, for tests that must know the grant before the exchange: the keychain
// query, the lock name and the Pi folder all derive from it.
const std::string kGrant = "5b1e0c8a-7d3f-4e2a-9c6b-1a2b3c4d5e6f";
// A name no shell may take as more than one word.
const std::string kModel = "org 'coder' $(id)";
// The owner's Claude Code settings; the expected file is teamClaudeSettings applied to this same
// text, so the permission entry must survive the merge.
const char* const kClaudeSettings = R"x({"permissions": {"allow": ["Bash(ls)"]}})x";

std::string Read(const fs::path& path) {
  auto bytes = base::ReadFile(path.string());
  return bytes.ok() ? *bytes : "<none>";
}

// Creates the parent folders first and truncates, so a rewritten file holds exactly the given
// bytes and nothing of an earlier, longer content.
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using setupapp_test::CodeField;
// Defaults to a single OK button and no accessory, which is how both the failure alert and the
// success alert appear.
json Alert(const std::string& message, const std::string& informative,
           const std::vector<std::string>& buttons = {"OK"}, json accessory = nullptr) {
  return setupapp_test::AlertShown(message, informative, buttons, accessory);
}
// The button code the app got back, with the accessory's final state; the scripted clicks show
// 1000 for the first button and 1001 for Cancel, the second.
json Answer(int code, json accessory = nullptr) { return setupapp_test::AlertAnswered(code, accessory); }
// The first dialog whenever no code is supplied; its field starts as CodeField(0), while the
// answer records CodeField of the typed text's length.
json AskCode() {
  return Alert("Connect to your organisation\u2019s model",
               "Paste the five-minute code assigned to you in Olvenray. The organisation infrastructure key is never "
               "installed on this Mac.",
               {"Choose project", "Cancel"}, CodeField(0));
}
json Folder() { return setupapp_test::FolderAsked(); }
// Every stop shows this same title with a single OK button; only the informative text tells one
// failure from another.
json Failed(const std::string& text) { return Alert("Team setup did not finish", text); }

class TeamSetupTest : public ::testing::Test {
 protected:
  // HOME is pointed at the test's own home so the Pi folder lands there, a fake opencode
  // executable makes OpenCode count as installed, and s_ sends credentials to an in-memory
  // keychain and a lock folder inside the test directory.
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("team");
    home_ = dir_ / "home";
    project_ = dir_ / "Ann's project";
    fs::create_directories(project_);
    // The Pi folder is found through the home folder.
    const char* home = std::getenv("HOME");
    // Kept so TearDown can restore it; an unset HOME comes back as an empty string.
    savedHome_ = home ? home : "";
    ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
    // The script only exits with status 0; OpenCodeMissingStopsBeforeTheCode removes it to make
    // OpenCode absent.
    Write(home_ / ".opencode/bin/opencode", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_ / ".opencode/bin/opencode", fs::perms::owner_all);
    // The path contains spaces, so every launch line in the expected informative text must quote
    // it.
    s_.executable = "/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup";
    s_.tools.home = home_.string();
    s_.tools.systemFolders = {(dir_ / "usr/local/bin").string()};
    // s_ holds its own copy of the keychain pointer, so any test that replaces store_ must assign
    // it to s_.credentials.keychain again or the app keeps writing to the old store.
    s_.credentials = defaultCredentialServices();
    s_.credentials.keychain = store_;
    s_.credentials.lockDirectory = (dir_ / "locks").string();
  }
  void TearDown() override {
    ::setenv("HOME", savedHome_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Runs team setup with the steps and returns its transcript.
  std::vector<json> Run(const std::string& client, const std::optional<std::string>& code, std::vector<json> steps) {
    // Each run gets a fresh backend, so no step or transcript line carries over from an earlier
    // run in the same test.
    auto backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    // Installed only for this call and removed straight after, so no later run sees this script.
    window::Install(backend);
    showTeamSetup(*backend, client, code, s_);
    window::Install(nullptr);
    // A leftover step means the flow stopped earlier than the script expected, for example on a
    // failure alert before the folder prompt.
    EXPECT_EQ(backend->StepsLeft(), 0u);
    std::vector<json> lines = backend->Transcript();
    // These two events mark a step that did not match the dialog on screen, or a dialog shown
    // after the script ran out; neither may appear in any run.
    for (const json& l : lines) {
      const std::string event = l.value("event", "");
      EXPECT_TRUE(event != "step_error" && event != "script_exhausted") << l.dump();
    }
    return lines;
  }
  // Typed into the code alert, then the project chosen.
  std::vector<json> Typed(const std::string& client, const std::string& typed) {
    // Code is nullopt, so the app asks for it: type into field 0, choose project, pick the folder,
    // then dismiss the final alert with OK.
    return Run(client, std::nullopt,
               {{{"type", typed}, {"field", 0}},
                {{"click", "Choose project"}},
                {{"folder", project_.string()}},
                {{"click", "OK"}}});
  }
  // The last alert shown, whatever came before it.
  static json Result(const std::vector<json>& lines) {
    // Searching from the end finds the closing alert even after answers; with no alert at all it
    // returns null, which never equals a Failed(...) value.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if ((*it)["event"] == "alert") return *it;
    }
    return nullptr;
  }
  // A ClaudeSetupFailure while reading or decoding yields nullopt, so absent and unreadable items
  // both count as not stored; RefusedReplies checks raw presence through store_->Get instead.
  std::optional<TeamCredential> Stored(const std::string& grant) {
    try {
      return decodeTeamCredential(readClientCredential(*store_, teamQuery(grant)));
    } catch (const ClaudeSetupFailure&) {
      return std::nullopt;
    }
  }
  fs::path PiFolder(const std::string& grant) const {
    return home_ / "Library/Application Support/olvenray-device-agent/pi" / grant;
  }
  // Every file below the project and the home folder, with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const fs::path& root : {project_, home_}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[e.path().string()] = Read(e.path());
      }
    }
    return out;
  }

  fs::path dir_, home_, project_;
  std::string savedHome_;
  // Replaced with a fresh store in loops so each case starts with an empty keychain.
  std::shared_ptr<keychain::MemoryStore> store_ = std::make_shared<keychain::MemoryStore>();
  TeamSetup s_;
  // Members are initialised in declaration order, so sim_ must stay above credentials_ and team_,
  // which are built on it.
  ServiceSim sim_;
  ClientCredentialService credentials_{sim_};
  TeamSetupService team_{sim_, credentials_};
};

// Six runs: each client once with the code typed and once with it supplied, checking the
// transcript, the request, the stored credential and the files.
TEST_F(TeamSetupTest, EachClientWithATypedOrASuppliedCode) {
  const std::string claudeFile = (project_ / ".claude/settings.local.json").string();
  const std::string openCodeFile = (project_ / "opencode.json").string();
  const std::string vscodeFile = (project_ / ".vscode/settings.json").string();
  struct Case {
    std::string client;
    bool supplied;
  };
  for (const Case& c : {Case{"claude_code", false}, Case{"claude_code", true}, Case{"opencode", false},
                        Case{"opencode", true}, Case{"pi", false}, Case{"pi", true}}) {
    SCOPED_TRACE(c.client + (c.supplied ? " supplied" : " typed"));
    // Clearing the project and the Library folder (which holds Pi folders) keeps one case's output
    // from showing up in the next case's checks.
    fs::remove_all(project_);
    fs::remove_all(home_ / "Library");
    // Settings of the owner's that stay.
    Write(claudeFile, kClaudeSettings);
    Write(openCodeFile, R"({"theme": "dark", "provider": {"mine": {"name": "m"}}})");
    Write(vscodeFile, R"({"editor.tabSize": 2})");
    // A fresh grant per case gives each case its own keychain item and Pi folder.
    const std::string grant = newUUID();
    team_.AcceptCode(kCode, c.client, kModel, grant);
    // Surrounding whitespace the app must trim before sending; the exchange body below shows only
    // kCode went out.
    const std::string typed = " \t" + kCode + "\n";
    std::vector<json> lines;
    if (c.supplied) {
      // With a supplied code there is no code alert, so the script starts at the folder prompt.
      lines = Run(c.client, typed, {{{"folder", project_.string()}}, {{"click", "OK"}}});
    } else {
      lines = Typed(c.client, typed);
    }

    std::string informative;
    if (c.client == "claude_code") {
      // The informative text names the project folder's own name, not its path.
      informative = "Restart Claude Code in Ann's project. Access renews from Keychain and remains revocable by your "
                    "organisation.";
    } else if (c.client == "opencode") {
      // Shell quoting: a quote in a word closes the quoted string, adds an escaped quote and
      // reopens it, so "Ann's project" becomes 'Ann'\''s project'.
      informative = "OpenCode is configured for this project. Credentials stay in Keychain. Start it in a terminal:\n\n"
                    "cd '" + dir_.string() + "/Ann'\\''s project'\n"
                    "'/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup' --team-opencode '" +
                    grant + "'";
    } else {
      // Pi's launch line also carries the model, quoted the same way: org 'coder' $(id) becomes
      // 'org '\''coder'\'' $(id)', one word that runs nothing.
      informative = "Close the existing Pi tab and run Pi: Open in VS Code for this project. Credentials stay in "
                    "Keychain. To start Pi in a terminal:\n\n"
                    "cd '" + dir_.string() + "/Ann'\\''s project'\n"
                    "'/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup' --team-pi '" +
                    grant + "' 'org '\\''coder'\\'' $(id)'";
    }
    std::vector<json> want;
    if (!c.supplied) {
      want.push_back(AskCode());
      // The field's recorded length is that of the raw typed text, whitespace included, so
      // trimming happens after the dialog.
      want.push_back(Answer(1000, CodeField(typed.size())));
    }
    want.push_back(Folder());
    want.push_back(Alert("Organisation model configured", informative));
    want.push_back(Answer(1000));
    ASSERT_EQ(lines.size(), want.size()) << json(lines).dump(1);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;

    // The code went out trimmed, with no credential of the app's.
    const auto exchanges = team_.Exchanges();
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(json::parse(exchanges.back().body), json({{"code", kCode}}));
    EXPECT_EQ(exchanges.back().Header("Authorization").find("ol_"), std::string::npos);

    // The latest grant the simulated service issued, which is this case's.
    const auto issued = team_.IssuedGrants().back();
    ASSERT_TRUE(Stored(grant));
    EXPECT_EQ(Stored(grant)->access, issued.pair.access);
    EXPECT_EQ(Stored(grant)->refresh, issued.pair.refresh);
    // A newly stored team credential carries no renewal id.
    EXPECT_EQ(Stored(grant)->renewalID, std::nullopt);

    // Only the chosen client's file changed.
    const json claude = json::parse(Read(claudeFile)), openCode = json::parse(Read(openCodeFile)),
               vscode = json::parse(Read(vscodeFile));
    // The expectation runs the production merge on the owner's original text, so the test checks
    // which file was merged, not the merge's exact output.
    EXPECT_EQ(claude, c.client == "claude_code"
                          ? json(teamClaudeSettings(base::json::Value::parse(kClaudeSettings),
                                                    grant, kModel, s_.executable))
                          : json::parse(kClaudeSettings));
    EXPECT_EQ(openCode,
              c.client == "opencode"
                  ? json(teamOpenCodeSettings(
                        base::json::Value::parse(R"({"theme": "dark", "provider": {"mine": {"name": "m"}}})"), kModel))
                  : json::parse(R"({"theme": "dark", "provider": {"mine": {"name": "m"}}})"));
    // Pi alone writes a VS Code setting pointing at a wrapper inside the grant's Pi folder, and
    // the owner's tab size stays.
    if (c.client == "pi") {
      EXPECT_EQ(vscode, json({{"editor.tabSize", 2}, {"pi-vscode.path", (PiFolder(grant) / "pi-vscode").string()}}));
      EXPECT_EQ(Read(PiFolder(grant) / "pi-vscode"), piVSCodeWrapper(s_.executable, grant, kModel, true));
    } else {
      EXPECT_EQ(vscode, json({{"editor.tabSize", 2}}));
      // The other clients leave no Library folder, so no Pi folder or other app data is created
      // for them.
      EXPECT_FALSE(fs::exists(home_ / "Library"));
    }
    // No token in any file.
    for (const auto& [path, bytes] : Files()) {
      EXPECT_EQ(bytes.find(issued.pair.access), std::string::npos) << path;
      EXPECT_EQ(bytes.find(issued.pair.refresh), std::string::npos) << path;
    }
  }
}

TEST_F(TeamSetupTest, CodeForms) {
  const std::string prefix = "ol_team_setup_";
  struct Case {
    std::string code;
    bool accepted;
  };
  // The limit is 179 characters: a code of 179 passes and 180 fails; replacing one x with é makes
  // the code 180 bytes but still 179 characters, so it passes.
  const std::vector<Case> cases = {
      {prefix + "x", true},
      {prefix + std::string(179 - prefix.size(), 'x'), true},
      {prefix + std::string(180 - prefix.size(), 'x'), false},
      // Characters are counted, not bytes.
      {prefix + std::string(179 - prefix.size(), 'x').replace(0, 1, "\u00e9"), true},
      {prefix, true},  // the service decides the rest
      {"", false},
      {"olh_setup_x", false},
      {"OL_TEAM_SETUP_x", false},
      {"x" + prefix, false},
      {prefix + "\xff", false},
  };
  // Checked directly first; the runs below check the same rule through the dialogs.
  for (const Case& c : cases) EXPECT_EQ(acceptableTeamCode(c.code), c.accepted) << c.code;

  // Refused before anything is sent: typed, and supplied (no project asked).
  const std::string tooLong = prefix + std::string(180 - prefix.size(), 'x');
  // The failure comes after Choose project and before any folder prompt, so the script has no
  // folder step.
  auto lines = Run("pi", std::nullopt, {{{"type", tooLong}, {"field", 0}}, {{"click", "Choose project"}}, {{"click", "OK"}}});
  EXPECT_EQ(lines, (std::vector<json>{AskCode(), Answer(1000, CodeField(tooLong.size())),
                                      Failed("Enter a current team setup code."), Answer(1000)}));
  lines = Run("claude_code", std::string("olh_setup_abc"), {{{"click", "OK"}}});
  EXPECT_EQ(lines, (std::vector<json>{Failed("Enter a current team setup code."), Answer(1000)}));
  // Whitespace only trims to an empty code, which is refused like "".
  lines = Run("opencode", std::string("  \n"), {{{"click", "OK"}}});
  EXPECT_EQ(lines, (std::vector<json>{Failed("Enter a current team setup code."), Answer(1000)}));
  // A control character inside, typed or supplied, for every client.
  for (const std::string client : {"claude_code", "opencode", "pi"}) {
    for (const auto& code : setupapp_test::CodesWithControlCharacters(prefix)) {
      SCOPED_TRACE(client + ", " + code.name);
      lines = Run(client, std::nullopt,
                  {{{"type", code.typed}, {"field", 0}}, {{"click", "Choose project"}}, {{"click", "OK"}}});
      EXPECT_EQ(lines, (std::vector<json>{AskCode(), Answer(1000, CodeField(code.typed.size())),
                                          Failed("Enter a current team setup code."), Answer(1000)}));
      lines = Run(client, code.typed, {{{"click", "OK"}}});
      EXPECT_EQ(lines, (std::vector<json>{Failed("Enter a current team setup code."), Answer(1000)}));
    }
  }
  // None of the refused codes above reached the service.
  EXPECT_TRUE(team_.Exchanges().empty());
}

// Each way out ends quietly: Cancel on the code alert, dismissing the folder prompt, or dismissing
// it with a supplied code; no failure alert follows.
TEST_F(TeamSetupTest, CancelledRunsShowNothingAndSendNothing) {
  team_.AcceptCode(kCode, "pi", kModel);
  auto lines = Run("pi", std::nullopt, {{{"type", kCode}, {"field", 0}}, {{"click", "Cancel"}}});
  EXPECT_EQ(lines, (std::vector<json>{AskCode(), Answer(1001, CodeField(kCode.size()))}));
  // A null folder stands for the prompt being dismissed; the transcript then ends with the prompt
  // itself.
  lines = Run("pi", std::nullopt, {{{"type", kCode}, {"field", 0}}, {{"click", "Choose project"}}, {{"folder", nullptr}}});
  EXPECT_EQ(lines, (std::vector<json>{AskCode(), Answer(1000, CodeField(kCode.size())), Folder()}));
  lines = Run("claude_code", kCode, {{{"folder", nullptr}}});
  EXPECT_EQ(lines, (std::vector<json>{Folder()}));
  EXPECT_TRUE(team_.Exchanges().empty());
  // Pi writes nothing into the project when stopped early.
  EXPECT_FALSE(fs::exists(project_ / ".vscode"));
}

// The installed check runs before the code is asked for or used, so neither run shows the code
// alert or contacts the service.
TEST_F(TeamSetupTest, OpenCodeMissingStopsBeforeTheCode) {
  fs::remove_all(home_ / ".opencode");
  auto lines = Run("opencode", std::nullopt, {{{"click", "OK"}}});
  EXPECT_EQ(lines, (std::vector<json>{Failed("Install OpenCode before connecting this client."), Answer(1000)}));
  // A supplied code does not get past it either.
  lines = Run("opencode", kCode, {{{"click", "OK"}}});
  EXPECT_EQ(lines, (std::vector<json>{Failed("Install OpenCode before connecting this client."), Answer(1000)}));
  EXPECT_TRUE(team_.Exchanges().empty());
}

// What the service answers, and what is left behind: the project's files
// never change, and a credential is stored only when the reply passed its
// checks.
TEST_F(TeamSetupTest, RefusedReplies) {
  // Shared by both HTTP failures; the full sentence must match.
  const std::string gateway =
      "The code exchange succeeded, but the runtime check failed. Check device connectivity and request delivery "
      "before retrying; this does not by itself mean authentication or model compatibility failed. Project settings "
      "were not changed.";
  // Builds an exchange script that takes the service's normal reply, changes one field, and
  // returns it with status 200, so each case breaks exactly one thing.
  auto edit = [](std::function<void(json&)> change) {
    return [change](const std::optional<base::json::Value>& reply) {
      json r = *reply;
      change(r);
      return SimResponse::Json(200, r.dump());
    };
  };
  struct Case {
    std::string name;
    std::string client;                        // chosen in the app
    std::function<void()> arrange;             // on the service
    std::string message;
    bool stored;
  };
  // Only the missing-model cases expect a stored item: the credential is written before the model
  // is checked, while every other refusal happens before storing.
  std::vector<Case> cases = {
      {"code unknown", "pi", [] {}, "Gateway request failed (HTTP 403). " + gateway, false},
      {"code of another client", "opencode", [&] { team_.AcceptCode(kCode, "pi", kModel, kGrant); },
       "This code is not approved for the selected client.", false},
      {"no client named", "claude_code",
       [&] {
         team_.AcceptCode(kCode, "claude_code", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r.erase("client_id"); }));
       },
       "This code is not approved for the selected client.", false},
      {"refresh token not a string", "pi",
       [&] {
         team_.AcceptCode(kCode, "pi", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r["refresh_token"] = 7; }));
       },
       "This code is not approved for the selected client.", false},
      {"token of another kind", "pi",
       [&] {
         team_.AcceptCode(kCode, "pi", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r["token"] = "ol_client_abc"; }));
       },
       "Invalid team access.", false},
      {"grant not a UUID", "pi",
       [&] {
         team_.AcceptCode(kCode, "pi", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r["grant_id"] = "../../" + kGrant; }));
       },
       "Invalid team access.", false},
      {"expiry not a date", "claude_code",
       [&] {
         team_.AcceptCode(kCode, "claude_code", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r["access_expires_at"] = "soon"; }));
       },
       "Invalid team access expiry.", false},
      {"no model", "pi",
       [&] {
         team_.AcceptCode(kCode, "pi", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r.erase("model"); }));
       },
       "Olvenray returned incomplete team access.", true},
      {"no model for OpenCode", "opencode",
       [&] {
         team_.AcceptCode(kCode, "opencode", kModel, kGrant);
         team_.ScriptNextExchange(edit([](json& r) { r["model"] = nullptr; }));
       },
       "Olvenray returned incomplete team access.", true},
      {"not JSON", "claude_code",
       [&] {
         // A valid JSON array where an object is expected.
         team_.ScriptNextExchange([](const std::optional<base::json::Value>&) {
           return SimResponse::Json(200, "[1]");
         });
       },
       "Olvenray returned an invalid response.", false},
  };
  // Tokens the credential store could not read back, for each client.
  const std::string clients[] = {"claude_code", "opencode", "pi"};
  size_t n = 0;
  // Pairs go to the clients in turn: the first to claude_code, the second to opencode, the third
  // to pi, the fourth to claude_code again.
  for (const auto& p : setupapp_test::UnstorableTokenPairs("ol_team_a", "ol_team_refresh_a")) {
    const std::string client = clients[n++ % 3];
    cases.push_back({p.name, client,
                     [&, p, client] {
                       team_.AcceptCode(kCode, client, kModel, kGrant);
                       team_.ScriptNextExchange(edit([p](json& r) {
                         r["token"] = p.access;
                         r["refresh_token"] = p.refresh;
                       }));
                     },
                     "Invalid team access.", false});
  }
  // Models no client file or launch line could carry: the team item is
  // stored, as for a reply without a model, and no file is written.
  for (const std::string& client : clients) {
    for (const auto& m : setupapp_test::UnwritableModels(kModel)) {
      cases.push_back({m.name + " for " + client, client,
                       [&, m, client] { team_.AcceptCode(kCode, client, m.text, kGrant); },
                       "Olvenray returned incomplete team access.", true});
    }
  }
  // Last: the code stays expired.
  cases.push_back(
      {"code expired", "pi", [&] { team_.ExpireCode(kCode); }, "Gateway request failed (HTTP 410). " + gateway, false});
  // Each case gets a fresh keychain and the same three settings files, snapshotted before
  // arranging, so any change made by the run shows up in the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<keychain::MemoryStore>();
    s_.credentials.keychain = store_;
    Write(project_ / ".claude/settings.local.json", "{\"a\": 1}");
    Write(project_ / "opencode.json", "{\"b\": 1}");
    Write(project_ / ".vscode/settings.json", "{\"c\": 1}");
    const auto before = Files();
    c.arrange();
    auto lines = Typed(c.client, kCode);
    EXPECT_EQ(Result(lines), Failed(c.message));
    EXPECT_EQ(lines.back(), Answer(1000));
    // Byte for byte: no file under the project or home was added, removed or rewritten by a
    // refused run.
    EXPECT_EQ(Files(), before);
    // The item itself, also one its reader would refuse.
    EXPECT_EQ(store_->Get(teamQuery(kGrant)).has_value(), c.stored);
    // No refusal creates the grant's Pi folder.
    EXPECT_FALSE(fs::exists(PiFolder(kGrant)));
  }
}

// A setup waits for the grant's lock; with a short timeout it gives up with the renewal message
// instead of blocking the test.
TEST_F(TeamSetupTest, ASecondSetupWaitsForTheTeamLock) {
  team_.AcceptCode(kCode, "claude_code", kModel, kGrant);
  s_.credentials.lockTimeout = 0.2;
  {
    // Another process holds the grant's lock, a renewal say.
    CredentialLock held("team", kGrant, 5, s_.credentials.lockDirectory);
    auto lines = Typed("claude_code", kCode);
    EXPECT_EQ(Result(lines), Failed("Another credential renewal is still running. Retry the request."));
  }
  // The timed-out run stored nothing and wrote no Claude Code settings.
  EXPECT_FALSE(Stored(kGrant));
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
  // Once it is free a new code goes through.
  team_.AcceptCode(kCode, "claude_code", kModel, kGrant);
  EXPECT_EQ(Result(Typed("claude_code", kCode))["message"], "Organisation model configured");
  EXPECT_TRUE(Stored(kGrant));
}

// The owner may save the client's file while the code is redeemed: it is
// read again when the client is configured and the connection merged into
// what is there then. A file that can no longer be read at that point fails
// as reading it fails, with the team credential already stored.
TEST_F(TeamSetupTest, SettingsEditedDuringTheExchange) {
  // The link target in "made a link", outside the project.
  const fs::path elsewhere = dir_ / "elsewhere.json";
  struct Change {
    const char* name;
    std::optional<std::string> before;  // the file when the project is chosen
    std::function<void(const fs::path&)> during;
    std::string failure;  // "" when the client is configured
  };
  const std::vector<Change> changes = {
      {"edited", "{\"mine\": 1}", [](const fs::path& f) { Write(f, "{\"mine\": 2}"); }, ""},
      {"created", std::nullopt, [](const fs::path& f) { Write(f, "{\"mine\": 2}"); }, ""},
      {"made a link", "{\"mine\": 1}",
       [&](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(elsewhere, f);
       },
       "Symbolic links are not supported for Claude Code settings."},
      {"no longer an object", "{\"mine\": 1}", [](const fs::path& f) { Write(f, "[2]"); },
       "The existing Claude Code settings could not be read."},
      {"no longer JSON", "{\"mine\": 1}", [](const fs::path& f) { Write(f, "{\"mine\": "); },
       "Existing settings were preserved."},
  };
  for (const std::string client : {"claude_code", "opencode", "pi"}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(client + " " + change.name);
      fs::remove_all(project_);
      fs::remove_all(home_ / "Library");
      store_ = std::make_shared<keychain::MemoryStore>();
      s_.credentials.keychain = store_;
      Write(elsewhere, "{\"theirs\": 1}");
      const fs::path file = client == "claude_code" ? project_ / ".claude/settings.local.json"
                            : client == "opencode"  ? project_ / "opencode.json"
                                                    : project_ / ".vscode/settings.json";
      if (change.before) Write(file, *change.before);
      team_.AcceptCode(kCode, client, kModel, kGrant);
      std::map<std::string, std::string> changed;
      // Runs the change while the code is being redeemed, snapshots the files at that moment, then
      // returns the service's reply unchanged.
      team_.ScriptNextExchange([&](const std::optional<base::json::Value>& reply) {
        change.during(file);
        changed = Files();
        return TeamSetupService::Reply(*reply);
      });
      auto lines = Typed(client, kCode);
      // Stored in every case, success or not: the credential is kept before the client's file is
      // read again.
      EXPECT_TRUE(Stored(kGrant));
      if (!change.failure.empty()) {
        EXPECT_EQ(Result(lines), Failed(change.failure));
        // On failure nothing touched the files after the mid-exchange change.
        EXPECT_EQ(Files(), changed);
        // The link stays a link in "made a link", and no other change leaves one.
        EXPECT_EQ(fs::is_symlink(file), std::string(change.name) == "made a link");
        continue;
      }
      EXPECT_EQ(Result(lines)["message"], "Organisation model configured");
      // The expected merge starts from the edited content, proving the file was read again rather
      // than reused from before the exchange.
      const base::json::Value edited = {{"mine", 2}};
      const json written = json::parse(Read(file));
      if (client == "claude_code") {
        EXPECT_EQ(written, json(teamClaudeSettings(edited, kGrant, kModel, s_.executable)));
      } else if (client == "opencode") {
        EXPECT_EQ(written, json(teamOpenCodeSettings(edited, kModel)));
      } else {
        EXPECT_EQ(written, json({{"mine", 2}, {"pi-vscode.path", (PiFolder(kGrant) / "pi-vscode").string()}}));
      }
    }
  }
}

// Failures that are not the app's own show the fallback sentence.
TEST_F(TeamSetupTest, PlatformFailuresPreserveSettings) {
  // VS Code settings that are not strict JSON: nothing is sent.
  Write(project_ / ".vscode/settings.json", "{\n  // mine\n  \"a\": 1,\n}");
  // Comments and a trailing comma make the file unreadable as strict JSON, so Pi setup stops
  // before any request.
  team_.AcceptCode(kCode, "pi", kModel, kGrant);
  auto lines = Typed("pi", kCode);
  EXPECT_EQ(Result(lines), Failed("Existing settings were preserved."));
  EXPECT_TRUE(team_.Exchanges().empty());

  // A file where the grant's Pi folder belongs: the credential stays, the
  // project's settings do not change.
  Write(project_ / ".vscode/settings.json", "{\"a\": 1}");
  // A regular file at the Pi folder's path keeps that folder from being created, after the
  // exchange has already stored the credential.
  Write(PiFolder(kGrant), "x");
  lines = Typed("pi", kCode);
  EXPECT_EQ(Result(lines), Failed("Existing settings were preserved."));
  EXPECT_TRUE(Stored(kGrant));
  EXPECT_EQ(Read(project_ / ".vscode/settings.json"), "{\"a\": 1}");
  EXPECT_EQ(Read(PiFolder(kGrant)), "x");
}

}  // namespace
}  // namespace setupapp
