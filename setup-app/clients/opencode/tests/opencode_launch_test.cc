// The OpenCode launch modes: the working-folder, nested-project and option
// checks of a project launch, the project's grant, the launch configuration
// and environment, and the built app replacing itself with a stand-in
// OpenCode that records the arguments and environment it was started with.
#include "setup-app/clients/opencode/opencode_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/service.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/opencode/opencode_project.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/mode_words.h"
#include "testing/run_program.h"
#include "testing/client_setup.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using setupapp_test::Failure;
using setupapp_test::Fails;
using testing_support::ClientCredentialService;
using testing_support::ClientSetupService;
using testing_support::ServiceSim;

// A grant of this process's own: the tests run side by side as separate
// processes and share the session's keyring, where a common grant would let
// one test's credential replace another's.
const std::string kGrant = *base::NewUUID();
// The refusals the launch checks raise; each test compares what Fails catches with one of these,
// or with nullopt when nothing was thrown.
const Failure kAnother{"This launcher belongs to another project. Connect the current project in Olvenray.",
                       std::nullopt};
const Failure kNested{"This nested project has its own authorization. Open its Olvenray launcher.", std::nullopt};
const Failure kOptions{
    "Project launch accepts only TUI port, continue, help or version options. Open the target project's Olvenray "
    "launcher.",
    std::nullopt};
const Failure kNotConnected{"Connect this project to OpenCode in Olvenray first.", std::nullopt};
const Failure kUpdate{"Update the Device Agent to renew access while OpenCode is running.", std::nullopt};

// Creates missing parent folders and replaces any existing file with exactly these bytes.
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A project at p/app, with folders inside, beside and around it, one reached through a link, and
// nested folders that have records of their own.
TEST(OpenCodeProjectLaunch, WorkingFolder) {
  const fs::path dir = setupapp_test::FreshTestDir("oc-cwd");
  const fs::path home = dir / "home", p = dir / "p";
  for (const char* d : {"p/app/src/deep", "p/app/sub/inner", "p/app/dangling/x", "p/app2", "p/other"}) {
    fs::create_directories(dir / d);
  }
  const std::string app = (p / "app").string();
  // The record path for a folder below the test home, as the app computes it.
  auto record = [&](const fs::path& folder) { return openCodeProjectFile(folder.string(), home.string()); };
  Write(record(p / "app"), "{}");              // the project's own record is not in the way
  Write(record(p / "app/sub"), "{}");          // a connected project inside
  // A record that is a dangling link still marks its folder as a connected project (see the
  // dangling/x case).
  fs::create_symlink(dir / "missing", record(p / "app/dangling"));  // its record a dangling link
  // via-link points into the project's src, so a working folder reached through it resolves inside
  // the project.
  fs::create_symlink(p / "app/src", dir / "via-link");

  struct Case {
    fs::path current;
    std::optional<Failure> want;
  };
  // Inside the project, even through a link or a .. step, is accepted; the parent, a sibling, app2
  // (which shares the app prefix as text) and / belong to another project; anything at or below a
  // folder with its own record is nested.
  const std::vector<Case> cases = {
      {p / "app", std::nullopt},
      {p / "app/src/deep", std::nullopt},
      {dir / "via-link", std::nullopt},
      {p / "app/src/../src", std::nullopt},
      {p, kAnother},
      {p / "other", kAnother},
      {p / "app2", kAnother},
      {"/", kAnother},
      {p / "app/sub", kNested},
      {p / "app/sub/inner", kNested},
      {p / "app/dangling/x", kNested},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fails([&] { validateOpenCodeWorkingDirectory(app, c.current.string(), home.string()); }), c.want)
        << c.current;
  }
  fs::remove_all(dir);
}

TEST(OpenCodeProjectLaunch, Options) {
  using Args = std::vector<std::string>;
  // Accepted: no arguments, -c or --continue, the help and version flags, and --port followed by a
  // separate value from 1 to 65535, a single leading + allowed.
  for (const Args& ok : {Args{}, Args{"--port", "4096", "-c"}, Args{"--continue", "--help", "-h", "--version", "-v"},
                         Args{"--port", "+80"}, Args{"--port", "1"}, Args{"--port", "65535"}}) {
    EXPECT_EQ(Fails([&] { validateOpenCodeProjectArguments(ok); }), std::nullopt) << testing::PrintToString(ok);
  }
  // Refused: --port=N, a missing value, 0 or 65536, any sign but one leading +, a trailing space,
  // hex, a value too large for 64 bits, and any other option or word.
  for (const Args& bad :
       {Args{"--port=4096"}, Args{"--port"}, Args{"-c", "--port"}, Args{"--port", "0"}, Args{"--port", "65536"},
        Args{"--port", "-1"}, Args{"--port", "abc"}, Args{"--port", ""}, Args{"--port", "+"},
        Args{"--port", "80 "}, Args{"--port", "0x50"}, Args{"--port", "99999999999999999999"},
        Args{"--port", "+-80"}, Args{"--model", "x/y"}, Args{"run", "prompt"}, Args{"-m"}, Args{""},
        Args{"-c", "--prompt=hi"}}) {
    EXPECT_EQ(Fails([&] { validateOpenCodeProjectArguments(bad); }), kOptions) << testing::PrintToString(bad);
  }
}

// The record yields the grant when it is an object naming this folder and a UUID grant; a record
// for another folder, a non-UUID or non-string grant, a missing grant or an empty object read as
// not connected, and a non-object fails in the shared settings reader with its message.
TEST(OpenCodeProjectLaunch, ProjectGrant) {
  const fs::path dir = setupapp_test::FreshTestDir("oc-grant");
  const std::string home = (dir / "home").string(), project = (dir / "app").string();
  fs::create_directories(project);
  const std::string file = openCodeProjectFile(project, home);
  EXPECT_EQ(Fails([&] { currentOpenCodeProject(project, home); }), kNotConnected);  // no record

  struct Case {
    std::string record;
    std::optional<Failure> want;
  };
  const Value good = {{"grant", kGrant}, {"project", project}};
  const std::vector<Case> cases = {
      {good.dump(), std::nullopt},
      {Value{{"grant", kGrant}, {"project", (dir / "elsewhere").string()}}.dump(), kNotConnected},
      {Value{{"grant", "not-a-uuid"}, {"project", project}}.dump(), kNotConnected},
      {Value{{"project", project}}.dump(), kNotConnected},
      {Value{{"grant", 1}, {"project", project}}.dump(), kNotConnected},
      {"{}", kNotConnected},
      {"[]", Failure{"The existing Claude Code settings could not be read.", std::nullopt}},
  };
  for (const Case& c : cases) {
    Write(file, c.record);
    // The inner check confirms the grant returned on success; the outer one compares the thrown
    // failure, if any, with the case's.
    EXPECT_EQ(Fails([&] { EXPECT_EQ(currentOpenCodeProject(project, home), kGrant); }), c.want) << c.record;
  }
  // A record that is a link is not followed.
  Write(dir / "copied.json", good.dump());
  fs::remove(file);
  // The record is replaced by a link to an identical good copy, so only its being a link can cause
  // the refusal.
  fs::create_symlink(dir / "copied.json", file);
  EXPECT_EQ(Fails([&] { currentOpenCodeProject(project, home); }),
            (Failure{"Symbolic links are not supported for Claude Code settings.", std::nullopt}));
  fs::remove_all(dir);
}

// The plug-in URL is appended after existing plug-ins, kept in place when already listed, and
// added to a missing or empty list; a plugin value that is not an array of strings is refused.
TEST(OpenCodeLaunchConfiguration, PluginEntry) {
  const std::string url = "file:///A%20B/OpenCodeRenewal.mjs";
  struct Case {
    const char* given;
    const char* want;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"{}", R"({"plugin": ["file:///A%20B/OpenCodeRenewal.mjs"]})"},
      {R"({"plugin": ["other"], "theme": "x"})", R"({"plugin": ["other", "file:///A%20B/OpenCodeRenewal.mjs"], "theme": "x"})"},
      {R"({"plugin": ["file:///A%20B/OpenCodeRenewal.mjs", "b"]})", R"({"plugin": ["file:///A%20B/OpenCodeRenewal.mjs", "b"]})"},
      {R"({"plugin": []})", R"({"plugin": ["file:///A%20B/OpenCodeRenewal.mjs"]})"},
      {R"({"plugin": "other"})", nullptr},
      {R"({"plugin": ["a", 1]})", nullptr},
      {R"({"plugin": null})", nullptr},
  };
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(openCodeLaunchConfiguration(Value::parse(c.given), url), Value::parse(c.want)) << c.given;
    } else {
      EXPECT_EQ(Fails([&] { openCodeLaunchConfiguration(Value::parse(c.given), url); }),
                (Failure{"Existing OpenCode launch plugins could not be read.", std::nullopt}))
          << c.given;
    }
  }
  EXPECT_EQ(fileURL("/Applications/Olvenray Device Agent.app/Contents/Resources/OpenCodeRenewal.mjs"),
            "file:///Applications/Olvenray%20Device%20Agent.app/Contents/Resources/OpenCodeRenewal.mjs");
  // %, # and ? are escaped, and each byte of a non-ASCII character becomes its own %XX.
  EXPECT_EQ(fileURL("/a/%#?\xc3\xa9"), "file:///a/%25%23%3F%C3%A9");
}

// Sets the process's environment for one test and puts it back.
using Values = std::map<std::string, std::optional<std::string>>;
// Saves and unsets the five launch variables, then sets those entries of values that hold text
// (nullopt leaves one unset); the destructor restores the five as they were, and only those five.
class Environment {
 public:
  explicit Environment(const Values& values) {
    for (const char* k : {"OPENCODE_CONFIG_CONTENT", "OLVENRAY_OPENCODE_PROVIDER", "OLVENRAY_OPENCODE_GRANT",
                          "OLVENRAY_LOCAL_API_KEY", "OLVENRAY_TEAM_API_KEY"}) {
      const char* v = std::getenv(k);
      saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(k);
    }
    for (const auto& [k, v] : values) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
    }
  }
  ~Environment() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  // nullopt for an unset variable, so tests can tell it apart from an empty one.
  static std::optional<std::string> Get(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(OpenCodeRenewalEnvironment, SetsProviderGrantAndPlaceholder) {
  const std::string plugin = "/B A/OpenCodeRenewal.mjs", url = "file:///B%20A/OpenCodeRenewal.mjs";
  {
    Environment env(Values{{"OLVENRAY_LOCAL_API_KEY", "mine"}});
    // With true the team provider is chosen: the team key gets the placeholder and the inherited
    // local key is removed.
    prepareOpenCodeRenewal(kGrant, true, plugin);
    EXPECT_EQ(Value::parse(*Environment::Get("OPENCODE_CONFIG_CONTENT")), Value({{"plugin", {url}}}));
    EXPECT_EQ(Environment::Get("OLVENRAY_OPENCODE_PROVIDER"), "olvenray");
    EXPECT_EQ(Environment::Get("OLVENRAY_OPENCODE_GRANT"), kGrant);
    EXPECT_EQ(Environment::Get("OLVENRAY_TEAM_API_KEY"), "olvenray-keychain");
    EXPECT_EQ(Environment::Get("OLVENRAY_LOCAL_API_KEY"), std::nullopt);
  }
  {
    Environment env(Values{{"OPENCODE_CONFIG_CONTENT", R"({"theme":"x","plugin":["other"]})"},
                     {"OLVENRAY_LOCAL_API_KEY", "mine"},
                     {"OLVENRAY_TEAM_API_KEY", "stray"}});
    // With false the local provider is chosen, the inherited configuration keeps its keys and gets
    // the plug-in after its own, and the stray team key is removed.
    prepareOpenCodeRenewal(kGrant, false, plugin);
    // Compact, with sorted keys.
    EXPECT_EQ(Environment::Get("OPENCODE_CONFIG_CONTENT"), R"({"plugin":["other",")" + url + R"("],"theme":"x"})");
    EXPECT_EQ(Environment::Get("OLVENRAY_OPENCODE_PROVIDER"), "olvenray-local");
    EXPECT_EQ(Environment::Get("OLVENRAY_LOCAL_API_KEY"), "olvenray-keychain");
    EXPECT_EQ(Environment::Get("OLVENRAY_TEAM_API_KEY"), std::nullopt);
  }
  struct Refusal {
    std::optional<std::string> inherited;
    std::string grant, plugin;
    std::optional<Failure> want;  // nothing: a JSON error passed up
  };
  // A grant that is not a UUID or an empty plug-in path asks for an agent update; a configuration
  // that is not an object, or whose plugin is not an array, is refused; malformed JSON fails as a
  // PlatformFailure.
  const std::vector<Refusal> refusals = {
      {std::nullopt, "not-a-uuid", plugin, kUpdate},
      {std::nullopt, kGrant, "", kUpdate},
      {"[]", kGrant, plugin, Failure{"Existing OpenCode launch settings could not be read.", std::nullopt}},
      {"\"x\"", kGrant, plugin, Failure{"Existing OpenCode launch settings could not be read.", std::nullopt}},
      {R"({"plugin":"x"})", kGrant, plugin, Failure{"Existing OpenCode launch plugins could not be read.", std::nullopt}},
      {"{", kGrant, plugin, std::nullopt},
  };
  for (const Refusal& r : refusals) {
    Environment env(Values{{"OPENCODE_CONFIG_CONTENT", r.inherited}});
    if (r.want) {
      EXPECT_EQ(Fails([&] { prepareOpenCodeRenewal(r.grant, false, r.plugin); }), r.want) << r.inherited.value_or("");
    } else {
      EXPECT_THROW(prepareOpenCodeRenewal(r.grant, false, r.plugin), PlatformFailure);
    }
    // On every refusal the inherited configuration is left as it was and no grant variable is set.
    EXPECT_EQ(Environment::Get("OPENCODE_CONFIG_CONTENT"), r.inherited);
    EXPECT_EQ(Environment::Get("OLVENRAY_OPENCODE_GRANT"), std::nullopt);
  }
}

// The plug-in spells the key modes it runs in its own script; they must be
// the words the app dispatches.
TEST(OpenCodeRenewalPlugin, RunsTheAppsKeyModes) {
  std::ifstream in(setupapp_test::BundleDir() + "/Contents/Resources/OpenCodeRenewal.mjs");
  ASSERT_TRUE(in) << "the bundle has no renewal plug-in";
  std::stringstream script;
  script << in.rdbuf();
  const std::string text = script.str();
  // A double-, single- or back-quoted word of lower-case letters and dashes starting with --; the
  // set must equal the two mode words exactly, so any other quoted option in the script fails the
  // test too.
  const std::regex word(R"re(["'`](--[a-z-]+)["'`])re");
  std::set<std::string> words;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
    words.insert((*it)[1]);
  }
  EXPECT_EQ(words, (std::set<std::string>{kClaudeKeyMode, kTeamKeyMode}));
}

// The built app started as the launchers start it, with a stand-in OpenCode
// in the temporary home that writes down its arguments and environment.
class OpenCodeLaunchModes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("oc-launch");
    // The modes run from a bundle without the window library.
    windowless_ = setupapp_test::WindowlessSetup(dir_.string());
    home_ = dir_ / "home";
    // The project name holds single quotes and a space, so the launcher must quote its path.
    project_ = dir_ / "My 'app'";
    fs::create_directories(project_ / "src");
    const fs::path fake = home_ / ".opencode/bin/opencode";
    // The recording tool writes each argument NUL-terminated, its environment NUL-separated, and
    // the SigIgn line of its own /proc status, the Linux mask of ignored signals.
    Write(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (dir_ / "argv").string() +
                    "'\nenv -0 > '" + (dir_ / "env").string() + "'\ngrep '^SigIgn:' /proc/$$/status > '" +
                    (dir_ / "ignored").string() + "'\n");
    fs::permissions(fake, fs::perms::owner_all);
    env_ = setupapp_test::AppEnvironment(home_, sim_);
  }
  void TearDown() override {
    (void)keychain::UserKeychain()->Delete(deviceQuery(kGrant));
    fs::remove_all(dir_);
  }
  void PutCredential() {
    // Issues a token pair from the credential service and stores it, encoded, in the keychain
    // under the grant's query.
    const auto pair = credentials_.Issue(kGrant, false);
    saveClaudeCredential(*keychain::UserKeychain(), deviceQuery(kGrant),
                         encodeClaudeCredential({pair.access, pair.refresh, *credentialDate(pair.expiresAt), std::nullopt}));
  }
  // sh receives cwd as $0 and the program with its arguments as $@, so it changes into cwd and
  // then replaces itself with the program: Run({"-c"}, dir_ / "src") starts the app in src with
  // -c.
  setupapp_test::Ran Run(const std::vector<std::string>& args, const fs::path& cwd,
                         const std::string& program = "") {
    // Removed first so a run that never reaches the tool leaves no argv file, which the refusal
    // tests check.
    fs::remove(dir_ / "argv");
    fs::remove(dir_ / "env");
    // Started in cwd, as a shell starts it there.
    std::vector<std::string> words = {"-c", "cd \"$0\" && exec \"$@\"", cwd.string(),
                                      program.empty() ? windowless_ : program};
    words.insert(words.end(), args.begin(), args.end());
    return setupapp_test::RunProgram("/bin/sh", words, env_, dir_.string());
  }
  std::vector<std::string> Argv() { return setupapp_test::NulSeparated(dir_ / "argv"); }
  std::map<std::string, std::string> Env() { return setupapp_test::RecordedEnvironment(dir_ / "env"); }
  // The plug-in of the bundle the modes run from.
  std::string PluginURL() const {
    // Two folders up from the executable, then Resources: Contents/X/app gives
    // Contents/Resources/OpenCodeRenewal.mjs.
    return fileURL(fs::path(windowless_).parent_path().parent_path().string() + "/Resources/OpenCodeRenewal.mjs");
  }

  fs::path dir_, home_, project_;
  std::string windowless_;
  std::map<std::string, std::string> env_;
  ServiceSim sim_;
  ClientCredentialService credentials_{sim_};
};

TEST_F(OpenCodeLaunchModes, DeviceGrantGetsTheApprovedModelAndThePlaceholder) {
  PutCredential();
  credentials_.SetCompatibility(kGrant, ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  env_["OPENCODE_CONFIG_CONTENT"] = R"({"plugin":["mine"],"provider":{"other":{"name":"o"}},"share":"disabled"})";
  env_["OLVENRAY_LOCAL_API_KEY"] = "users-own";
  env_["OLVENRAY_TEAM_API_KEY"] = "stray";
  // The empty argument, the two-word argument and --model x reach the tool as they are; unlike the
  // project launch, this mode does not refuse --model.
  auto ran = Run({"--local-opencode", kGrant, "", "two words", "--model", "x"}, dir_);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(Argv(), (std::vector<std::string>{"", "two words", "--model", "x"}));
  auto env = Env();
  EXPECT_EQ(env["OLVENRAY_OPENCODE_PROVIDER"], "olvenray-local");
  EXPECT_EQ(env["OLVENRAY_OPENCODE_GRANT"], kGrant);
  // The user's own local key is replaced by the placeholder and the team key is dropped.
  EXPECT_EQ(env["OLVENRAY_LOCAL_API_KEY"], "olvenray-keychain");
  EXPECT_EQ(env.count("OLVENRAY_TEAM_API_KEY"), 0u);
  EXPECT_EQ(env["HOME"], home_.string());
  const Value config = Value::parse(env["OPENCODE_CONFIG_CONTENT"]);
  // The configuration handed over is the inherited one with the plug-in appended, run through the
  // same local-settings builder the connection uses.
  EXPECT_EQ(nlohmann::json(config), nlohmann::json(localOpenCodeSettings(
                        Value::parse(R"({"plugin":["mine",")" + PluginURL() +
                                     R"("],"provider":{"other":{"name":"o"}},"share":"disabled"})"),
                        "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder", "opencode"))));
  // OpenCode starts with SIGPIPE at its default, though the app ignores it.
  auto ignored = base::ReadFile((dir_ / "ignored").string());
  ASSERT_TRUE(ignored.ok());
  // The mask is hex after "SigIgn:"; SIGPIPE, 13 on Linux, is bit 12, so a mask of 1000 would fail
  // the check.
  const std::string mask(base::TrimSpace(ignored->substr(ignored->find(':') + 1)));
  uint64_t bits = 0;
  ASSERT_EQ(std::from_chars(mask.data(), mask.data() + mask.size(), bits, 16).ec, std::errc()) << *ignored;
  EXPECT_EQ(bits & (uint64_t{1} << (SIGPIPE - 1)), 0u) << *ignored;
  // No token reaches OpenCode.
  for (const auto& [k, v] : env) EXPECT_EQ(v.find(credentials_.Current(kGrant).access), std::string::npos) << k;
}

TEST_F(OpenCodeLaunchModes, DeviceGrantRefusals) {
  PutCredential();
  struct Case {
    const char* name;
    base::json::Value compatibility;
  };
  auto empty = ClientSetupService::Compatibility("qwen3-coder", "opencode");
  empty["model"] = "";
  // A contract whose model is empty, and one made without the tool's client name, both stop the
  // launch before the tool runs.
  for (const Case& c : {Case{"empty model", empty},
                        Case{"another client's contract", ClientSetupService::Compatibility("qwen3-coder")}}) {
    credentials_.SetCompatibility(kGrant, c.compatibility);
    auto ran = Run({"--local-opencode", kGrant}, dir_);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, "OpenCode could not start. Review client access in Olvenray.\n") << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << c.name;
  }
  // An inherited configuration that is not an object stops it first.
  credentials_.SetCompatibility(kGrant, ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  // Only the inherited configuration differs from a working launch, so it alone causes this
  // refusal.
  env_["OPENCODE_CONFIG_CONTENT"] = "[]";
  auto ran = Run({"--local-opencode", kGrant}, dir_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

TEST_F(OpenCodeLaunchModes, TeamGrantGetsOnlyThePlugin) {
  // No keychain credential is put for the team mode, and the prompt words reach the tool
  // unchanged.
  auto ran = Run({"--team-opencode", kGrant, "run", "a 'quoted' prompt"}, dir_);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(Argv(), (std::vector<std::string>{"run", "a 'quoted' prompt"}));
  auto env = Env();
  EXPECT_EQ(Value::parse(env["OPENCODE_CONFIG_CONTENT"]), Value({{"plugin", {PluginURL()}}}));
  EXPECT_EQ(env["OLVENRAY_OPENCODE_PROVIDER"], "olvenray");
  EXPECT_EQ(env["OLVENRAY_TEAM_API_KEY"], "olvenray-keychain");
  EXPECT_EQ(env.count("OLVENRAY_LOCAL_API_KEY"), 0u);

  // Without OpenCode in its places there is nothing to start.
  fs::remove_all(home_ / ".opencode");
  ran = Run({"--team-opencode", kGrant}, dir_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "OpenCode could not start. Review organisation access in Olvenray.\n");
}

TEST_F(OpenCodeLaunchModes, ProjectLauncherStartsOpenCodeInItsProject) {
  PutCredential();
  credentials_.SetCompatibility(kGrant, ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  // Connects the project with the local provider and editor settings built from empty objects,
  // writing all four files.
  configureOpenCodeProject(project_.string(), kGrant,
                           localOpenCodeSettings(Value::object(), "qwen3-coder",
                                                 ClientSetupService::Compatibility("qwen3-coder", "opencode")),
                           openCodeEditorSettings(Value::object(), project_.string()), home_.string());
  ASSERT_EQ(Fails([&] { EXPECT_EQ(currentOpenCodeProject(project_.string(), home_.string()), kGrant); }),
            std::nullopt);
  ASSERT_EQ(Fails([&] {
              validateOpenCodeWorkingDirectory(project_.string(), (project_ / "src").string(), home_.string());
            }),
            std::nullopt);
  // The project launcher as written (in test builds the installed app is
  // the build's bundle), from a folder inside the project.
  auto ran = Run({"--port", "4096", "-c"}, project_ / "src", (project_ / ".cache/opencode/bin/opencode").string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(Argv(), (std::vector<std::string>{"--port", "4096", "-c"}));
  EXPECT_EQ(Env()["OLVENRAY_OPENCODE_GRANT"], kGrant);
  EXPECT_EQ(Env()["OLVENRAY_OPENCODE_PROVIDER"], "olvenray-local");
  // The Terminal launcher goes into the project first, from anywhere.
  fs::create_directories(dir_ / "elsewhere");
  // Started from a folder outside the project, the Terminal launcher still runs the tool with the
  // project as its working folder.
  ran = Run({}, dir_ / "elsewhere", openCodeTerminalLauncher(project_.string(), home_.string()));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(Argv(), std::vector<std::string>{});
  EXPECT_EQ(Env()["PWD"], project_.string());

  const std::string refused = "OpenCode project access is unavailable. Reconnect this project in Olvenray.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path cwd;
  };
  // A working folder outside the project, a model option, a one-word port and a folder without a
  // record all give the same message, status 1, and no tool run.
  for (const Case& c : {Case{"another folder", {"--project-opencode", project_.string()}, dir_ / "elsewhere"},
                        Case{"an option naming a model", {"--project-opencode", project_.string(), "-m", "x"}, project_},
                        Case{"a port in one word", {"--project-opencode", project_.string(), "--port=80"}, project_},
                        Case{"a folder without a record", {"--project-opencode", (dir_ / "elsewhere").string()},
                             dir_ / "elsewhere"}}) {
    ran = Run(c.args, c.cwd);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, refused) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << c.name;
  }
}

}  // namespace
}  // namespace setupapp
