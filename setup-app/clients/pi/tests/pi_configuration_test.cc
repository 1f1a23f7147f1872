// A grant's Pi folder (its files, their modes, the extension under node),
// the VS Code wrapper and setting, and the built app's "--local-pi" and
// "--team-pi" replacing themselves with a stand-in Pi that writes down the
// arguments and environment it was started with.
#include "setup-app/clients/pi/pi_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto.h"
#include "base/files.h"
#include "base/service.h"
#include "platform/keychain/keychain.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "testing/client_credentials.h"
#include "testing/run_program.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing_support::ClientCredentialService;
using testing_support::ServiceSim;

// Makes any missing parent folders and truncates, so a case can overwrite a file the code under
// test wrote.
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns a marker instead of throwing, so a missing file fails an equality expectation with a
// readable message.
std::string Read(const fs::path& path) {
  auto bytes = base::ReadFile(path.string());
  return bytes.ok() ? *bytes : "<unreadable>";
}

// A JSON file's content, its keys in any order.
nlohmann::json Json(const fs::path& path) { return nlohmann::json::parse(Read(path), nullptr, false); }

// lstat reports a link's own mode, not its target's. The permission bits only are kept, and 0
// means the path does not exist.
unsigned Mode(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PiConfiguration, FolderFilesAndModes) {
  const fs::path dir = setupapp_test::FreshTestDir("pi-folder");
  // Three folders below the test folder do not exist yet; the mode loop below checks that each one
  // made along the way gets 0700.
  const fs::path pi = dir / "a/b/pi/ABC";  // intermediate folders are made too
  savePiConfiguration(pi.string(), "olvenray-local", "https://gw.example/device-client/v1/pi", "OLVENRAY_LOCAL_API_KEY",
                      "qwen3-coder");
  // Compared byte for byte: the file is written with sorted keys and two-space indentation, and
  // models.json has no trailing newline.
  EXPECT_EQ(Read(pi / "models.json"), R"({
  "providers": {
    "olvenray-local": {
      "api": "openai-completions",
      "apiKey": "OLVENRAY_LOCAL_API_KEY",
      "authHeader": true,
      "baseUrl": "https://gw.example/device-client/v1/pi",
      "models": [
        {
          "compat": {
            "supportsDeveloperRole": false,
            "supportsStore": false,
            "supportsUsageInStreaming": false
          },
          "contextWindow": 65536,
          "id": "qwen3-coder",
          "input": [
            "text"
          ],
          "maxTokens": 16384,
          "name": "qwen3-coder",
          "reasoning": false
        }
      ]
    }
  }
})");
  // settings.json is compared as parsed JSON, so only its content matters, not its layout.
  EXPECT_EQ(Json(pi / "settings.json"),
            nlohmann::json::parse(R"({"defaultModel": "qwen3-coder", "defaultProvider": "olvenray-local",
                             "defaultThinkingLevel": "off", "telemetry": false})"));
  EXPECT_EQ(Read(pi / "extensions/olvenray-text.js"), piTextCompatibility);
  for (const fs::path& folder : {dir / "a", dir / "a/b", dir / "a/b/pi", pi, pi / "extensions"}) {
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  EXPECT_EQ(Mode(pi / "models.json"), 0600u);
  EXPECT_EQ(Mode(pi / "settings.json"), 0600u);
  // The extension is the one file readable by others; the two JSON files are owner-only.
  EXPECT_EQ(Mode(pi / "extensions/olvenray-text.js"), 0644u);

  // Every save rewrites the files whole: a changed model and a repaired
  // extension take effect.
  Write(pi / "extensions/olvenray-text.js", "broken");
  // A second save with another provider and model must replace both JSON files and restore the
  // overwritten extension.
  savePiConfiguration(pi.string(), "olvenray", "https://gw.example/team-client/v1/pi", "OLVENRAY_TEAM_API_KEY", "m2");
  EXPECT_EQ(Read(pi / "extensions/olvenray-text.js"), piTextCompatibility);
  // The files must match exactly what piModels and piSettings build from the same arguments.
  EXPECT_EQ(Json(pi / "models.json"),
            nlohmann::json(piModels("olvenray", "https://gw.example/team-client/v1/pi", "OLVENRAY_TEAM_API_KEY", "m2")));
  EXPECT_EQ(Json(pi / "settings.json"), nlohmann::json(piSettings("olvenray", "m2")));
  fs::remove_all(dir);
}

TEST(PiConfiguration, ProvidersOfTheTwoGrants) {
  const PiProvider local = localPiProvider(), team = teamPiProvider();
  EXPECT_EQ(local.name, "olvenray-local");
  EXPECT_EQ(local.baseURL, base::ServiceBaseURL() + "/device-client/v1/pi");
  EXPECT_EQ(local.keyVariable, "OLVENRAY_LOCAL_API_KEY");
  EXPECT_EQ(team.name, "olvenray");
  EXPECT_EQ(team.baseURL, base::ServiceBaseURL() + "/team-client/v1/pi");
  EXPECT_EQ(team.keyVariable, "OLVENRAY_TEAM_API_KEY");
  // The model is prefixed with the provider name and a slash, and the caller's own arguments
  // follow unchanged.
  EXPECT_EQ(piLaunchArguments("olvenray-local", "m", {"-p", "hi"}),
            (std::vector<std::string>{"--provider", "olvenray-local", "--model", "olvenray-local/m", "-p", "hi"}));
}

// A folder that is a link, or a file where a folder belongs, is refused
// with nothing written anywhere.
TEST(PiConfiguration, FoldersThatAreNotFolders) {
  // Each case links or files over one spot in the path; "elsewhere" is the link target that must
  // stay empty.
  const fs::path dir = setupapp_test::FreshTestDir("pi-hostile");
  fs::create_directories(dir / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path& pi)> arrange;
  };
  const std::vector<Case> cases = {
      {"the folder a link",
       [&](const fs::path& pi) {
         fs::create_directories(pi.parent_path());
         fs::create_symlink(dir / "elsewhere", pi);
       }},
      {"the folder a file", [&](const fs::path& pi) { Write(pi, "x"); }},
      {"a parent a file", [&](const fs::path& pi) { Write(pi.parent_path(), "x"); }},
      {"extensions a link",
       [&](const fs::path& pi) {
         fs::create_directories(pi);
         fs::create_symlink(dir / "elsewhere", pi / "extensions");
       }},
      {"extensions a file",
       [&](const fs::path& pi) {
         fs::create_directories(pi);
         Write(pi / "extensions", "x");
       }},
  };
  // Every case starts from a freshly emptied root, so one case's leftovers cannot decide the next.
  for (const Case& c : cases) {
    const fs::path root = dir / "case", pi = root / "pi/G";
    fs::remove_all(root);
    fs::create_directories(root);
    c.arrange(pi);
    // Each arrangement must be refused with PlatformFailure, and not followed or replaced.
    EXPECT_THROW(savePiConfiguration(pi.string(), "olvenray", "https://x", "OLVENRAY_TEAM_API_KEY", "m"),
                 PlatformFailure)
        << c.name;
    // Nothing was written through a link into its target, and no extension file appeared under the
    // configured path.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << c.name;
    EXPECT_FALSE(fs::exists(pi / "extensions/olvenray-text.js")) << c.name;
  }
  fs::remove_all(dir);
}

TEST(PiConfiguration, ExtensionUnderNode) {
  const std::string node = "/usr/bin/node";
  // The node check is skipped, not failed, on machines without that interpreter.
  if (::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  const fs::path dir = setupapp_test::FreshTestDir("pi-node");
  savePiConfiguration((dir / "pi").string(), "olvenray", "https://x", "OLVENRAY_TEAM_API_KEY", "m");
  // The .mjs harness loads the written extension and must print exactly "ok\n" and exit 0.
  auto ran = setupapp_test::RunProgram(
      node,
      {testing_support::SourceDir() + "/setup-app/clients/pi/tests/pi_text_extension.mjs",
       (dir / "pi/extensions/olvenray-text.js").string()},
      setupapp_test::ChildEnv(dir.string()), dir.string());
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "ok\n") << ran.err;
  fs::remove_all(dir);
}

// The wrapper spells a single quote inside a word '"'"', as it always has, for
// the device and the team mode alike.
TEST(PiVSCode, WrapperText) {
  // An upper-case grant, which the wrapper must carry exactly as given.
  const std::string grant = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  struct Case {
    std::string executable, model;
    bool team;
    std::string text;
  } cases[] = {
      {"/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup", "it's $(rm -rf ~)", true,
       "#!/bin/sh\nexec '/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup' '--team-pi' '" + grant +
           R"(' 'it'"'"'s $(rm -rf ~)' "$@")" + "\n"},
      {"/Users/ann/Ann's Apps/OlvenraySetup", "m", false,
       "#!/bin/sh\nexec '/Users/ann/Ann'\"'\"'s Apps/OlvenraySetup' '--local-pi' '" + grant + "' 'm' \"$@\"\n"},
      {"/Users/ann/Ann's Apps/OlvenraySetup", "o'neil's \"model\"", true,
       "#!/bin/sh\nexec '/Users/ann/Ann'\"'\"'s Apps/OlvenraySetup' '--team-pi' '" + grant +
           R"(' 'o'"'"'neil'"'"'s "model"' "$@")" + "\n"},
      {"/a", "'", false, "#!/bin/sh\nexec '/a' '--local-pi' '" + grant + R"(' ''"'"'' "$@")" + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(piVSCodeWrapper(c.executable, grant, c.model, c.team), c.text) << c.executable << " " << c.model;
  }

  // Its words reach the app unchanged through the shell, whatever they hold.
  const fs::path dir = setupapp_test::FreshTestDir("pi-wrapper");
  const fs::path app = dir / "it's app";
  // The receiving script's own name holds a quote. It writes each argument it gets followed by a
  // NUL, so spaces and empty words stay visible.
  Write(app, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (dir / "argv").string() + "'\n");
  fs::permissions(app, fs::perms::owner_all);
  const fs::path wrapper = dir / "pi-vscode";
  Write(wrapper, piVSCodeWrapper(app.string(), grant, "a'b \"c\" `d` $e \\f", false));
  fs::permissions(wrapper, fs::perms::owner_all);
  // An argument with a space, an empty one and "*" show that the shell neither splits, drops nor
  // globs forwarded words.
  auto ran = setupapp_test::RunProgram(wrapper.string(), {"two words", "", "*"}, setupapp_test::ChildEnv(dir.string()),
                                       dir.string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::string want;
  // Expected: the mode, the grant, the model exactly, then the three forwarded arguments, each
  // ending in a NUL.
  for (const char* w : {"--local-pi", grant.c_str(), "a'b \"c\" `d` $e \\f", "two words", "", "*"}) {
    want += w;
    want += '\0';
  }
  EXPECT_EQ(Read(dir / "argv"), want);
  fs::remove_all(dir);
}

TEST(PiVSCode, ProjectSettingsNameTheWrapper) {
  const fs::path dir = setupapp_test::FreshTestDir("pi-vscode");
  const fs::path project = dir / "project", pi = dir / "pi/G";
  const std::string grant = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Existing settings with an unrelated key, a second key and an old wrapper path that must be
  // replaced.
  Write(project / ".vscode/settings.json", R"({"z": 1, "editor.tabSize": 2, "pi-vscode.path": "/old"})");
  configurePiVSCode(project.string(), pi.string(), "/app", grant, "m", true);
  // Other keys survive and the path now names the wrapper. The result is written with sorted keys
  // and two-space indentation, with no trailing newline.
  EXPECT_EQ(Read(project / ".vscode/settings.json"),
            "{\n  \"editor.tabSize\": 2,\n  \"pi-vscode.path\": \"" + (pi / "pi-vscode").string() + "\",\n  \"z\": 1\n}");
  EXPECT_EQ(Read(pi / "pi-vscode"), piVSCodeWrapper("/app", grant, "m", true));
  // The wrapper and its folder are owner-only; the wrapper has owner execute so the editor can
  // start it.
  EXPECT_EQ(Mode(pi / "pi-vscode"), 0700u);
  EXPECT_EQ(Mode(pi), 0700u);

  // Settings that cannot be read stop it before anything is written.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> arrange;
  };
  // Settings with comments and a trailing comma, a top-level array, a link, and a value of 2 << 20
  // (2,097,152) characters.
  const std::vector<Case> cases = {
      {"comments", [](const fs::path& f) { Write(f, "{// mine\n\"a\": 1,}"); }},
      {"not an object", [](const fs::path& f) { Write(f, "[]"); }},
      {"a link",
       [&](const fs::path& f) {
         Write(dir / "real.json", "{}");
         fs::create_symlink(dir / "real.json", f);
       }},
      {"oversized", [](const fs::path& f) { Write(f, "{\"a\": \"" + std::string(2 << 20, 'x') + "\"}"); }},
  };
  for (const Case& c : cases) {
    // Clears the folder, the project and the link target, so each case starts with neither a
    // wrapper nor a folder.
    fs::remove_all(dir / "pi");
    fs::remove_all(project);
    fs::remove(dir / "real.json");
    const fs::path file = project / ".vscode/settings.json";
    fs::create_directories(file.parent_path());
    c.arrange(file);
    const std::string before = Read(file);
    EXPECT_ANY_THROW(configurePiVSCode(project.string(), pi.string(), "/app", grant, "m", false)) << c.name;
    // A refused case creates no folder and leaves the settings file byte for byte as it was.
    EXPECT_FALSE(fs::exists(pi)) << c.name;
    EXPECT_EQ(Read(file), before) << c.name;
  }
  fs::remove_all(dir);
}

// The built app started as Pi's launchers start it, with a stand-in Pi in
// the temporary home that writes down its arguments and environment.
class PiLaunchModes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("pi-launch");
    // The modes run from a bundle without the window library.
    program_ = setupapp_test::WindowlessSetup(dir_.string());
    home_ = dir_ / "home";
    fake_ = home_ / ".local/bin/pi";
    // Placed where the modes look for the client in the home folder; it records $0 and its
    // arguments NUL-separated, then its whole environment with env -0.
    Write(fake_, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + (dir_ / "argv").string() + "'\nenv -0 > '" +
                     (dir_ / "env").string() + "'\n");
    fs::permissions(fake_, fs::perms::owner_all);
    // The app's environment points at the simulated service and uses this home folder.
    env_ = setupapp_test::AppEnvironment(home_, sim_);
  }
  // Both keychain entries are deleted whichever kind a test stored; a failed delete is ignored.
  void TearDown() override {
    (void)keychain::UserKeychain()->Delete(deviceQuery(grant_));
    (void)keychain::UserKeychain()->Delete(teamQuery(grant_));
    fs::remove_all(dir_);
  }
  // An access token that is due for renewal: the mode must fetch a current
  // one first.
  void PutCredential(bool team) {
    // Expires in 30 seconds, which the fixture counts as due for renewal.
    const auto pair = credentials_.Issue(grant_, team, std::chrono::seconds(30));
    if (team) {
      // Team credentials go through their own store call; device credentials are encoded and saved
      // under the device query.
      storeTeamCredential(*keychain::UserKeychain(), grant_, pair.access, pair.refresh, pair.expiresAt, std::nullopt);
    } else {
      saveClaudeCredential(*keychain::UserKeychain(), deviceQuery(grant_),
                           encodeClaudeCredential({pair.access, pair.refresh, *credentialDate(pair.expiresAt),
                                                   std::nullopt}));
    }
  }
  // Previous records are removed first, so a run that never starts the client leaves neither file.
  setupapp_test::Ran Run(const std::vector<std::string>& args) {
    fs::remove(dir_ / "argv");
    fs::remove(dir_ / "env");
    return setupapp_test::RunProgram(program_, args, env_, dir_.string());
  }
  std::vector<std::string> Argv() { return setupapp_test::NulSeparated(dir_ / "argv"); }
  std::map<std::string, std::string> Env() { return setupapp_test::RecordedEnvironment(dir_ / "env"); }
  // The per-grant folder the modes create under the home folder's application support.
  fs::path PiFolder() const { return home_ / "Library/Application Support/olvenray-device-agent/pi" / grant_; }
  // No token in any file below the home folder.
  void ExpectNoTokenOnDisk(const std::string& token) {
    // An empty token would be found at offset 0 of every file, so the scan requires one.
    ASSERT_FALSE(token.empty());
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(Read(e.path()).find(token), std::string::npos) << e.path();
    }
  }

  // Upper case: the folder takes the grant exactly as given. Each test
  // process has one of its own, as the tests share the session's keyring.
  const std::string grant_ = [] {
    // Upper-cased so the test shows the folder uses the grant exactly as given.
    std::string g = *base::NewUUID();
    for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return g;
  }();
  fs::path dir_, home_, fake_;
  std::string program_;
  std::map<std::string, std::string> env_;
  ServiceSim sim_;
  ClientCredentialService credentials_{sim_};
};

TEST_F(PiLaunchModes, LocalAndTeamStartPiWithACurrentKey) {
  struct Case {
    bool team;
    const char* mode;
    PiProvider provider;
  };
  for (const Case& c : {Case{false, "--local-pi", localPiProvider()}, Case{true, "--team-pi", teamPiProvider()}}) {
    SCOPED_TRACE(c.mode);
    // Removing Library makes each mode write its folder from nothing.
    fs::remove_all(home_ / "Library");
    PutCredential(c.team);
    // Both keys and telemetry are preset. A mode must replace only its own provider's key, leave
    // the other as inherited, and force telemetry to "0".
    env_["OLVENRAY_LOCAL_API_KEY"] = "inherited";
    env_["OLVENRAY_TEAM_API_KEY"] = "inherited";
    env_["PI_TELEMETRY"] = "1";
    // The model holds a space and quotes and must still arrive as one argument after the provider
    // prefix.
    auto ran = Run({c.mode, grant_, "qwen3 'coder'", "-p", "two words"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");
    // argv[0] is the recorded path, so the client was started from the home folder's local bin.
    EXPECT_EQ(Argv(), (std::vector<std::string>{fake_.string(), "--provider", c.provider.name, "--model",
                                                              c.provider.name + "/qwen3 'coder'", "-p", "two words"}));
    // The key renewed just now, not the stored one that was due.
    ASSERT_EQ(credentials_.Renewals().size(), c.team ? 2u : 1u);
    // The key the client got must be the service's current one, fetched by the renewal checked
    // just above.
    const std::string current = credentials_.Current(grant_).access;
    auto env = Env();
    EXPECT_EQ(env[c.provider.keyVariable], current);
    EXPECT_EQ(env[c.team ? "OLVENRAY_LOCAL_API_KEY" : "OLVENRAY_TEAM_API_KEY"], "inherited");
    EXPECT_EQ(env["PI_CODING_AGENT_DIR"], PiFolder().string());
    EXPECT_EQ(env["PI_TELEMETRY"], "0");
    EXPECT_EQ(env["HOME"], home_.string());
    EXPECT_EQ(Json(PiFolder() / "models.json"),
              nlohmann::json(piModels(c.provider.name, c.provider.baseURL, c.provider.keyVariable, "qwen3 'coder'")));
    EXPECT_EQ(Json(PiFolder() / "settings.json"), nlohmann::json(piSettings(c.provider.name, "qwen3 'coder'")));
    EXPECT_EQ(Read(PiFolder() / "extensions/olvenray-text.js"), piTextCompatibility);
    EXPECT_EQ(Mode(PiFolder()), 0700u);
    // The token reached the client only through its environment, never into a file below the home
    // folder.
    ExpectNoTokenOnDisk(current);
  }
}

TEST_F(PiLaunchModes, FailuresSayNothing) {
  // No credential: nothing is written and Pi is not started.
  for (const char* mode : {"--local-pi", "--team-pi"}) {
    // Without a stored credential, each mode exits 1 silently and writes nothing.
    auto ran = Run({mode, grant_, "m"});
    EXPECT_EQ(ran.status, 1) << mode;
    EXPECT_EQ(ran.out + ran.err, "") << mode;
    EXPECT_FALSE(fs::exists(home_ / "Library")) << mode;
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << mode;
  }
  // A grant that is not a UUID never names a folder.
  for (const std::string grant : {"../../x", "not-a-uuid", ""}) {
    // Path-like, malformed and empty grants all exit 1 before any folder is made.
    auto ran = Run({"--team-pi", grant, "m"});
    EXPECT_EQ(ran.status, 1) << grant;
    EXPECT_EQ(ran.out + ran.err, "") << grant;
    EXPECT_FALSE(fs::exists(home_ / "Library")) << grant;
  }
  // Without Pi the configuration is still written, then it fails; so does a
  // Pi that cannot be started.
  PutCredential(true);
  // With the client missing, the configuration is still written before the start fails.
  fs::remove(fake_);
  auto ran = Run({"--team-pi", grant_, "m"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out + ran.err, "");
  EXPECT_TRUE(fs::exists(PiFolder() / "models.json"));
  // A file with execute bits but no valid program content cannot be started, and the mode exits 1.
  Write(fake_, "not a program");
  fs::permissions(fake_, fs::perms::owner_all);
  ran = Run({"--team-pi", grant_, "m"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out + ran.err, "");
  // A Pi folder that is a link is not written through.
  fs::remove_all(PiFolder());
  fs::create_directories(dir_ / "elsewhere");
  // The grant's folder is replaced by a link to another folder.
  fs::create_symlink(dir_ / "elsewhere", PiFolder());
  // This script would create the argv file if started, so its absence proves the client never ran.
  Write(fake_, "#!/bin/sh\ntouch '" + (dir_ / "argv").string() + "'\n");
  ran = Run({"--team-pi", grant_, "m"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out + ran.err, "");
  // Nothing was written through the link into its target.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

}  // namespace
}  // namespace setupapp
