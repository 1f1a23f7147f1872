// OpenCode's project files: the provider entries, the VS Code terminal PATH,
// the launchers, the project record, and the transaction that writes four of
// them and puts every one back when a write fails.
#include "setup-app/clients/opencode/opencode_project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto.h"
#include "base/files.h"
#include "base/service.h"
#include "platform/window/scripted_backend.h"
#include "product/product.h"
#include "setup-app/clients/digest.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/text.h"
#include "testing/client_setup.h"
#include "testing/scratch_locale.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using setupapp_test::Failure;
using setupapp_test::Fails;
using testing_support::ClientSetupService;

const std::string kGrant = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

Value Json(const std::string& text) { return Value::parse(text); }

// Creates the parent folders, then removes any existing file or link first. An earlier file at
// mode 0400 can therefore be replaced, and a link is swapped for a plain file instead of being
// written through. The explicit chmod sets the exact mode the tests compare later, whatever the
// creation mode left.
void Write(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // ASSERT in a void helper only returns from this helper; the calling test goes on running after
  // a failed chmod.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// symlink_status makes a dangling link count as present rather than absent. A failed read also
// gives nullopt, so nullopt means absent or unreadable and never an empty file.
std::optional<std::string> Read(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  auto bytes = base::ReadFile(path.string());
  return bytes.ok() ? std::optional<std::string>(*bytes) : std::nullopt;
}

// lstat reports a link's own mode, not its target's. The mask keeps the permission, setuid, setgid
// and sticky bits. A missing path gives 0, so comparing modes before and after also checks that an
// absent file stayed absent.
mode_t Mode(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whatever files lie below a folder, with their bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keys are paths relative to root. Folders themselves are not keys, so an empty folder left
  // behind does not change the map.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  // The default options of recursive_directory_iterator do not follow directory links. A linked
  // folder therefore appears once as a "-> target" entry, and its contents are not listed.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_symlink is tested first because is_regular_file follows the link and would record the
    // target's bytes. Storing the link text lets comparisons catch a link being retargeted or
    // replaced.
    if (e.is_symlink()) out[fs::relative(e.path(), root).string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = *Read(e.path());
  }
  return out;
}

// The hex helper writes two lowercase digits per byte, so the bytes 0xAB, 0x01 and 0xFF become
// "ab01ff".
TEST(Digest, EmptyInputAndRemoval) {
  EXPECT_EQ(sha256HexString(base::Sha256Digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256HexString(std::string("\xAB\x01\xFF", 3)), "ab01ff");

  // Three removal cases follow: a tree holding a link to a folder outside it, an absent path, and
  // a path below a regular file. None of them may throw.
  const fs::path dir = setupapp_test::FreshTestDir("digest");
  Write(dir / "tree/a/b", "x");
  fs::create_symlink(dir / "kept", dir / "tree/link");
  Write(dir / "kept/file", "stays");
  removeTemporaryItem((dir / "tree").string());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(Read(dir / "kept/file"), "stays");  // a link is removed, not followed
  // An absent path is no error.
  removeTemporaryItem((dir / "nothing").string());
  Write(dir / "file", "x");
  removeTemporaryItem((dir / "file/below").string());  // cannot be removed: returns all the same
  fs::remove_all(dir);
}

// The other providers, including the one keyed olvenray, pass through untouched. The
// olvenray-local entry is replaced whole, so its old name and headers vanish. The top-level model
// is set as "provider/model".
TEST(OpenCodeSettings, DeviceProviderKeepsOthersAndReplacesItsOwn) {
  const Value settings = Json(R"({
    "theme": "dark",
    "provider": {
      "olvenray": {"name": "team"},
      "other": {"npm": "x", "options": {"baseURL": "https://other"}},
      "olvenray-local": {"name": "old", "options": {"headers": {"X": "1"}}}
    }})");
  // Compatibility with no context argument; the expected limits below come from that contract, not
  // from the input settings.
  const Value got = localOpenCodeSettings(settings, "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder", "opencode"));
  EXPECT_EQ(got, Json(R"({
    "theme": "dark",
    "provider": {
      "olvenray": {"name": "team"},
      "other": {"npm": "x", "options": {"baseURL": "https://other"}},
      "olvenray-local": {
        "npm": "@ai-sdk/openai-compatible",
        "name": "Olvenray model on this Mac",
        "options": {"baseURL": ")" + base::ServiceBaseURL() + R"(/device-client/v1",
                    "apiKey": "{env:OLVENRAY_LOCAL_API_KEY}"},
        "models": {"qwen3-coder": {"name": "qwen3-coder", "limit": {"context": 32768, "output": 4096}}}
      }
    },
    "model": "olvenray-local/qwen3-coder"})"));
}

// Both limits come from the contract's context. The two cases show a large context keeping an
// output of 4096 and a small one, 1000, getting 250.
TEST(OpenCodeSettings, LimitsComeFromTheContract) {
  struct Case {
    int64_t context, output;
  };
  for (const Case c : {Case{65536, 4096}, Case{1000, 250}}) {
    const Value got =
        localOpenCodeSettings(Value::object(), "m", ClientSetupService::Compatibility("m", "opencode", c.context));
    EXPECT_EQ(got["provider"]["olvenray-local"]["models"]["m"]["limit"],
              Json(R"({"context": )" + std::to_string(c.context) + R"(, "output": )" + std::to_string(c.output) + "}"));
    // Equality alone could accept a floating value of the same size, so the integer type is
    // checked separately.
    EXPECT_TRUE(got["provider"]["olvenray-local"]["models"]["m"]["limit"]["context"].is_number_integer());
  }
}

// The team entry carries no limits and needs no contract. The existing olvenray-local entry and
// unrelated keys are kept.
TEST(OpenCodeSettings, TeamProvider) {
  const Value got = teamOpenCodeSettings(Json(R"({"provider": {"olvenray-local": {"name": "x"}}, "k": 1})"), "llama");
  EXPECT_EQ(got, Json(R"({
    "provider": {
      "olvenray-local": {"name": "x"},
      "olvenray": {
        "npm": "@ai-sdk/openai-compatible",
        "name": "Olvenray organisation model",
        "options": {"baseURL": ")" + base::ServiceBaseURL() + R"(/team-client/v1",
                    "apiKey": "{env:OLVENRAY_TEAM_API_KEY}"},
        "models": {"llama": {"name": "llama"}}
      }
    },
    "k": 1,
    "model": "olvenray/llama"})"));
}

TEST(OpenCodeSettings, Refusals) {
  const auto compatibility = ClientSetupService::Compatibility("m", "opencode");
  const Failure providers{"Existing OpenCode providers are invalid.", std::nullopt};
  // Every non-object "provider" (array, null, string) gets the same message from both builders.
  for (const char* bad : {R"({"provider": []})", R"({"provider": null})", R"({"provider": "x"})"}) {
    EXPECT_EQ(Fails([&] { localOpenCodeSettings(Json(bad), "m", compatibility); }), providers) << bad;
    EXPECT_EQ(Fails([&] { teamOpenCodeSettings(Json(bad), "m"); }), providers) << bad;
  }
  // The contract is that of OpenCode and this model.
  EXPECT_NE(Fails([&] { localOpenCodeSettings(Value::object(), "m", ClientSetupService::Compatibility("m")); }),
            std::nullopt);
  // No contract at all is refused as well.
  EXPECT_NE(Fails([&] { localOpenCodeSettings(Value::object(), "m", std::nullopt); }), std::nullopt);
}

TEST(OpenCodeEditor, PathPrefix) {
  const std::string project = "/work/My Project";
  const std::string bin = project + "/.cache/opencode/bin";
  // A fresh PATH ends in ${env:PATH}, so the terminal still inherits the outer PATH after the
  // project's launcher folder.
  const Value first = openCodeEditorSettings(Value::object(), project);
  EXPECT_EQ(first, Json(R"({"terminal.integrated.env.osx": {"PATH": ")" + bin + R"(:${env:PATH}"}})"));
  // Applying it again changes nothing: an exact entry already present is not prepended twice.
  EXPECT_EQ(openCodeEditorSettings(first, project), first);

  // Here bin appears only with a trailing slash. That spelling is not treated as a match, so bin
  // is prepended while X and the rest are kept.
  const Value other = Json(R"({"a": 1, "terminal.integrated.env.osx": {"X": "y", "PATH": "/opt/bin:)" + bin +
                           R"(/:/usr/bin"}})");
  EXPECT_EQ(openCodeEditorSettings(other, project)["terminal.integrated.env.osx"],
            Json(R"({"X": "y", "PATH": ")" + bin + R"(:/opt/bin:)" + bin + R"(/:/usr/bin"})"));
  // An exact entry anywhere in PATH, even in the middle, counts as present and leaves the settings
  // unchanged.
  const Value middle = Json(R"({"terminal.integrated.env.osx": {"PATH": "/opt/bin:)" + bin + R"(:/usr/bin"}})");
  EXPECT_EQ(openCodeEditorSettings(middle, project), middle);

  // Wrong types are refused with separate messages rather than overwritten.
  EXPECT_EQ(Fails([&] { openCodeEditorSettings(Json(R"({"terminal.integrated.env.osx": "x"})"), project); }),
            (Failure{"Review the existing VS Code terminal environment before reconnecting.", std::nullopt}));
  EXPECT_EQ(Fails([&] { openCodeEditorSettings(Json(R"({"terminal.integrated.env.osx": {"PATH": 1}})"), project); }),
            (Failure{"Review the existing VS Code PATH before reconnecting.", std::nullopt}));
}

TEST(OpenCodeEditor, ReadsJson5AndRefusesWhatItCannotKeep) {
  const fs::path dir = setupapp_test::FreshTestDir("oc-editor");
  const fs::path file = dir / "p/.vscode/settings.json";
  // A settings file that does not exist reads as an empty object.
  EXPECT_EQ(readOpenCodeEditorSettings(file.string()), Value::object());

  // JSON5 forms: line and block comments, single quotes, an unquoted key and trailing commas.
  Write(file, "// mine\n{\n  'editor.tabSize': 2, /* keep */\n  files: {exclude: {'**/x': true,},},\n}\n");
  const Value read = readOpenCodeEditorSettings(file.string());
  EXPECT_EQ(read, Json(R"({"editor.tabSize": 2, "files": {"exclude": {"**/x": true}}})"));
  // Written back strict, sorted and without the comments.
  const Value updated = openCodeEditorSettings(read, (dir / "p").string());
  setupapp::saveOpenCodeSettings(updated, file.string());
  // The saved file equals its own two-space dump, so it is strict JSON in the library's layout.
  EXPECT_EQ(*Read(file), Value::parse(*Read(file)).dump(2));
  EXPECT_EQ(Value::parse(*Read(file))["files"], read["files"]);

  const Failure unreadable{"The existing VS Code settings could not be read. They were not changed.", std::nullopt};
  // A top-level array is refused with the same message as an oversized file.
  Write(file, "[]");
  EXPECT_EQ(Fails([&] { readOpenCodeEditorSettings(file.string()); }), unreadable);
  // A string value of 1048576 characters exceeds the reader's size bound; the exact bound is not
  // checked here.
  Write(file, "{\"a\": \"" + std::string(1048576, 'x') + "\"}");
  EXPECT_EQ(Fails([&] { readOpenCodeEditorSettings(file.string()); }), unreadable);
  // An unterminated comment is only checked to throw PlatformFailure, not for a message.
  Write(file, "{\"a\": 1 /* open");
  EXPECT_THROW(readOpenCodeEditorSettings(file.string()), PlatformFailure);

  const Failure links{"Symbolic links are not supported for VS Code settings.", std::nullopt};
  Write(dir / "real/settings.json", "{}");
  fs::remove_all(dir / "p/.vscode");
  // A link replacing the .vscode folder is refused.
  fs::create_symlink(dir / "real", dir / "p/.vscode");
  EXPECT_EQ(Fails([&] { readOpenCodeEditorSettings(file.string()); }), links);
  fs::remove(dir / "p/.vscode");
  fs::create_directories(dir / "p/.vscode");
  // A link as the settings file itself is refused the same way.
  fs::create_symlink(dir / "real/settings.json", file);
  EXPECT_EQ(Fails([&] { readOpenCodeEditorSettings(file.string()); }), links);
  fs::remove_all(dir);
}

// Written back, the owner's numbers keep their text; a file with a number
// that JSON cannot hold as written is refused and stays as it was.
TEST(OpenCodeEditor, WritesNumbersBackAsWrittenOrNotAtAll) {
  const fs::path dir = setupapp_test::FreshTestDir("oc-editor-numbers");
  const fs::path file = dir / "p/.vscode/settings.json";
  // Each spelling must come back byte for byte: sign on both zeros, a trailing zero, both exponent
  // forms, and an integer too large for 64 bits.
  Write(file, "{a: -0, b: 1.50, c: 1e3, d: 1E+3, e: 13.5, f: 123456789012345678901234567890, g: -0.0,}");
  setupapp::saveOpenCodeSettings(openCodeEditorSettings(readOpenCodeEditorSettings(file.string()), "/x"),
                                 file.string());
  // The added terminal key sorts after the owner's one-letter keys.
  EXPECT_EQ(*Read(file),
            "{\n  \"a\": -0,\n  \"b\": 1.50,\n  \"c\": 1e3,\n  \"d\": 1E+3,\n  \"e\": 13.5,\n"
            "  \"f\": 123456789012345678901234567890,\n  \"g\": -0.0,\n  \"terminal.integrated.env.osx\": {\n"
            "    \"PATH\": \"/x/.cache/opencode/bin:${env:PATH}\"\n  }\n}");

  const Failure notFinite{
      "The existing VS Code settings hold Infinity or NaN, which cannot be saved as JSON. They were not changed.",
      std::nullopt};
  const Failure json5Number{
      "The existing VS Code settings hold a number written in a form JSON does not allow (such as 0x1F, .5, 5. or "
      "+1), which cannot be saved as written. They were not changed.",
      std::nullopt};
  // The Failure references bind to the locals above, which outlive the loop.
  const struct {
    const char* value;
    const Failure& failure;
  } refused[] = {{"Infinity", notFinite}, {"-Infinity", notFinite}, {"NaN", notFinite},  {"0x1F", json5Number},
                 {".5", json5Number},     {"5.", json5Number},      {"+1", json5Number}};
  for (const auto& c : refused) {
    // Each refused value follows a valid 1.50 and is followed by a comment, so only that one value
    // causes the refusal.
    const std::string text = std::string("{'editor.x': [1.50, ") + c.value + "], // mine\n}";
    Write(file, text);
    EXPECT_EQ(Fails([&] { readOpenCodeEditorSettings(file.string()); }), c.failure) << c.value;
    // The refused file keeps its exact bytes, comment included.
    EXPECT_EQ(*Read(file), text);
  }
  fs::remove_all(dir);
}

// Once the window system has started, the app has the owner's locale, where
// a German owner writes 13.5 as "13,5"; their settings read all the same.
TEST(OpenCodeEditor, ReadsNumbersUnderTheOwnersDecimalComma) {
  const fs::path dir = setupapp_test::FreshTestDir("oc-editor-locale");
  // The scratch locale uses a comma as the decimal separator. The environment object applies it
  // for this test's scope.
  auto locale = testing_support::MakeCommaLocale((dir / "locale").string());
  ASSERT_TRUE(locale.ok()) << base::Text(locale.error());
  testing_support::LocaleEnvironment environment(*locale);
  // Constructing a backend starts the window system, which takes on the locale set above.
  const auto backend = std::make_shared<window::ScriptedBackend>(std::vector<nlohmann::json>{}, "");
  // Without the comma actually in effect, the test would pass without exercising the case.
  ASSERT_TRUE(testing_support::DecimalComma());

  const fs::path file = dir / "p/.vscode/settings.json";
  // A negative fraction and an integer are included alongside the plain fractions.
  Write(file, "{'editor.fontSize': 13.5, 'editor.lineHeight': 1.25, x: [-0.25, 7]}");
  EXPECT_EQ(readOpenCodeEditorSettings(file.string()),
            Json(R"({"editor.fontSize": 13.5, "editor.lineHeight": 1.25, "x": [-0.25, 7]})"));
  fs::remove_all(dir);
}

TEST(OpenCodeLaunchers, WrapperText) {
  // Each word is single-quoted, and an embedded ' becomes '\''. "$x" stays literal inside single
  // quotes, and "$@" forwards OpenCode's arguments unchanged.
  EXPECT_EQ(projectOpenCodeWrapper("/p/Bob's \"$x\" app"),
            "#!/bin/bash\nexec '" + std::string(product::kInstalledSetupExecutable) +
                "' --project-opencode '/p/Bob'\\''s \"$x\" app' \"$@\"\n");
}

TEST(OpenCodeRecord, OneFilePerFolderWhateverItsSpelling) {
  const fs::path dir = setupapp_test::FreshTestDir("oc-record");
  fs::create_directories(dir / "real/app");
  fs::create_directories(dir / "real/app2");
  fs::create_symlink(dir / "real", dir / "linked");
  const std::string home = (dir / "home").string();
  // The record's name is the hash of the resolved project path, under the home folder given.
  const std::string file = openCodeProjectFile((dir / "real/app").string(), home);
  EXPECT_EQ(file, home + "/Library/Application Support/olvenray-device-agent/opencode-projects/" +
                      base::Sha256Hex((dir / "real/app").string()) + ".json");
  // A linked parent and a "." segment resolve to the same record, while a sibling folder gets its
  // own.
  EXPECT_EQ(openCodeProjectFile((dir / "linked/app").string(), home), file);
  EXPECT_EQ(openCodeProjectFile((dir / "real/./app").string(), home), file);
  EXPECT_NE(openCodeProjectFile((dir / "real/app2").string(), home), file);

  // A grant that is not in UUID form is refused before anything is written.
  EXPECT_EQ(Fails([&] { saveOpenCodeProject((dir / "real/app").string(), "not-a-uuid", home); }),
            (Failure{"Invalid project authorization.", std::nullopt}));
  // Saving through the linked spelling stores the resolved path in the record.
  saveOpenCodeProject((dir / "linked/app").string(), kGrant, home);
  EXPECT_EQ(Value::parse(*Read(file)),
            Json(R"({"grant": ")" + kGrant + R"(", "project": ")" + (dir / "real/app").string() + R"("})"));
  // The record is owner-only, 0600, and its folder is 0700.
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(fs::path(file).parent_path()), 0700u);
  fs::remove_all(dir);
}

class OpenCodeTransaction : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("oc-tx");
    project_ = dir_ / "Bob's project";
    home_ = dir_ / "home";
    fs::create_directories(project_);
    fs::create_directories(home_);
    // settings_ and editor_ are rebuilt on every SetUp, so a case that alters them affects only
    // its own Configure.
    settings_ = localOpenCodeSettings(Json(R"({"theme": "dark"})"), "m", ClientSetupService::Compatibility("m", "opencode"));
    editor_ = openCodeEditorSettings(Value::object(), project_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Depends on project_ and home_, so it is valid only after SetUp.
  std::string Record() const { return openCodeProjectFile(project_.string(), home_.string()); }
  // Returns nullopt on success, or the Failure that configureOpenCodeProject raised.
  std::optional<Failure> Configure(const OpenCodeTransactionHooks& hooks = {}) {
    return Fails([&] {
      configureOpenCodeProject(project_.string(), kGrant, settings_, editor_, home_.string(), hooks);
    });
  }
  // Files of an earlier connection, each with its own mode.
  void EarlierFiles() {
    // Each earlier file has a distinct mode, so restoration checks can tell whether each one got
    // its own mode back.
    Write(project_ / "opencode.json", "{\n  // mine\n  \"theme\": \"light\"\n}\n", 0640);
    Write(project_ / ".vscode/settings.json", "{\"editor.tabSize\": 4,}", 0604);
    Write(project_ / ".cache/opencode/bin/opencode", "#!/bin/bash\necho old\n", 0750);
    // The record's grant differs from kGrant, so a rewritten record would show up in the
    // comparisons.
    Write(Record(), "{\"grant\": \"11111111-2222-4333-8444-555555555555\"}", 0400);
  }

  fs::path dir_, project_, home_;
  Value settings_, editor_;
};

TEST_F(OpenCodeTransaction, WritesFourFiles) {
  EXPECT_EQ(Configure(), std::nullopt);
  // Written with sorted keys.
  EXPECT_EQ(nlohmann::json::parse(*Read(project_ / "opencode.json")), nlohmann::json(settings_));
  EXPECT_EQ(nlohmann::json::parse(*Read(project_ / ".vscode/settings.json")), nlohmann::json(editor_));
  const fs::path launcher = project_ / ".cache/opencode/bin/opencode";
  EXPECT_EQ(Read(launcher), projectOpenCodeWrapper(project_.string()));
  EXPECT_EQ(Mode(launcher), 0700u);
  // Every folder created on the way to the launcher is owner-only.
  for (const char* d : {".cache", ".cache/opencode", ".cache/opencode/bin"}) EXPECT_EQ(Mode(project_ / d), 0700u) << d;
  EXPECT_EQ(Value::parse(*Read(Record())),
            Json(R"({"grant": ")" + kGrant + R"(", "project": )" + Value(project_.string()).dump() + "}"));
  // No temporary copy is left behind.
  for (const fs::path& d : {project_ / ".cache/opencode/bin", fs::path(Record()).parent_path()}) {
    for (const auto& e : fs::directory_iterator(d)) {
      EXPECT_TRUE(e.path().filename() == "opencode" || e.path().extension() == ".json") << e.path();
    }
  }

  // The launcher runs the installed app's project mode for this folder with
  // OpenCode's arguments as given.
  const std::string command = openCodeTerminalLauncher(project_.string(), home_.string());
  // The Terminal launcher sits beside the record under the same hash, with ".json" (five
  // characters) replaced by ".command".
  EXPECT_EQ(command, Record().substr(0, Record().size() - 5) + ".command");
  const auto q = [](const std::string& word) { return shellQuote(word, QuoteSpelling::kEscaped); };
  // The launcher changes into the project, exits if that fails, and then runs the installed app
  // with OpenCode's arguments.
  EXPECT_EQ(Read(command), "#!/bin/bash\ncd " + q(project_.string()) + " || exit 1\nexec " +
                               q(product::kInstalledSetupExecutable) + " --project-opencode " + q(project_.string()) +
                               " \"$@\"\n");
  EXPECT_EQ(Mode(command), 0700u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(fs::path(command).parent_path())) {
    (void)e;
    ++entries;
  }
  // Two entries mean the record and the launcher, and no temporary file.
  EXPECT_EQ(entries, 2u);  // the record and the launcher, no temporary file
}

// Each case breaks the transaction at a different step. Before and after a failed Configure, the
// project and home trees, their bytes and every mode must match.
TEST_F(OpenCodeTransaction, AFailedWritePutsEveryFileBack) {
  struct Case {
    const char* name;
    std::function<void(OpenCodeTransaction&)> fault;
    bool earlier;  // files of an earlier connection were there
  };
  const std::vector<Case> cases = {
      // A value JSON cannot hold: the first write fails before any file changed.
      {"opencode.json cannot be written",
       [](OpenCodeTransaction& t) { t.settings_["bad"] = std::string("\xff"); }, true},
      {"a file where the launcher's folder should be",
       [](OpenCodeTransaction& t) {
         fs::remove_all(t.project_ / ".cache/opencode/bin");
         // A file in place of bin makes the launcher's write fail. Anything written before it has
         // to be undone.
         Write(t.project_ / ".cache/opencode/bin", "not a folder");
       },
       false},
      {"a file where the VS Code folder should be",
       [](OpenCodeTransaction& t) { Write(t.project_ / ".vscode", "not a folder"); }, false},
      {"a record holding []", [](OpenCodeTransaction& t) { Write(t.Record(), "[]", 0600); }, true},
      {"a record holding []; nothing there before",
       [](OpenCodeTransaction& t) { Write(t.Record(), "[]", 0600); }, false},
      {"a folder where the record should be",
       [](OpenCodeTransaction& t) {
         fs::remove_all(fs::path(t.Record()).parent_path());
         // A file in place of the record folder makes the record write fail.
         Write(fs::path(t.Record()).parent_path(), "not a folder");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One test body runs every case, so the fixture is reset by hand between them.
    TearDown();
    SetUp();
    if (c.earlier) EarlierFiles();
    c.fault(*this);
    // Snapshots are taken after the fault, so the fault itself counts as the state to restore.
    const auto project = Tree(project_), home = Tree(home_);
    std::map<std::string, mode_t> modes;
    for (const auto& [name, bytes] : project) modes[name] = Mode(project_ / name);
    const mode_t recordMode = Mode(Record());
    EXPECT_EQ(Configure(), (Failure{"OpenCode setup did not finish. Previous project settings were restored; "
                                    "reconnect in Olvenray.",
                                    std::nullopt}));
    EXPECT_EQ(Tree(project_), project);
    EXPECT_EQ(Tree(home_), home);
    for (const auto& [name, mode] : modes) EXPECT_EQ(Mode(project_ / name), mode) << name;
    EXPECT_EQ(Mode(Record()), recordMode);
  }
}

TEST_F(OpenCodeTransaction, RestoredFilesKeepTheirModes) {
  EarlierFiles();
  // A record holding [] makes the transaction fail after the other files could be replaced. Mode
  // 0400 checks that even a read-only record gets its mode back.
  Write(Record(), "[]", 0400);
  EXPECT_NE(Configure(), std::nullopt);
  EXPECT_EQ(Mode(project_ / "opencode.json"), 0640u);
  EXPECT_EQ(Mode(project_ / ".vscode/settings.json"), 0604u);
  EXPECT_EQ(Mode(project_ / ".cache/opencode/bin/opencode"), 0750u);
  // The launcher has its old bytes as well as its old mode.
  EXPECT_EQ(Read(project_ / ".cache/opencode/bin/opencode"), "#!/bin/bash\necho old\n");
  EXPECT_EQ(Mode(Record()), 0400u);
}

TEST_F(OpenCodeTransaction, AFailedRestoreAsksForAttentionAndRestoresTheRest) {
  EarlierFiles();
  Write(Record(), "[]", 0600);
  const auto before = Tree(project_);
  // Something puts a folder where opencode.json is to go back.
  OpenCodeTransactionHooks hooks;
  // The hook runs just before restoration. Turning opencode.json into a folder makes that one file
  // impossible to put back.
  hooks.beforeRestore = [&] {
    fs::remove(project_ / "opencode.json");
    Write(project_ / "opencode.json/inside", "x");
  };
  // A restore that cannot finish gets its own message rather than the one saying settings were
  // restored.
  EXPECT_EQ(Configure(hooks), (Failure{"OpenCode setup did not finish and settings restoration needs attention. Do "
                                       "not use this launch until repaired.",
                                       std::nullopt}));
  auto after = Tree(project_);
  // erase returns 1 only if the hook's file is still there, which shows the folder was not cleared
  // away.
  EXPECT_EQ(after.erase("opencode.json/inside"), 1u);
  auto expected = before;
  expected.erase("opencode.json");
  // Apart from opencode.json, every earlier file was restored.
  EXPECT_EQ(after, expected);
}

TEST_F(OpenCodeTransaction, LinksOnTheWayRefuseBeforeAnythingIsWritten) {
  const Failure links{"Symbolic links are not supported for project authorization.", std::nullopt};
  struct Case {
    const char* name;
    std::function<void()> link;
  };
  const std::vector<Case> cases = {
      {".cache", [&] { fs::create_directories(dir_ / "elsewhere"), fs::create_symlink(dir_ / "elsewhere", project_ / ".cache"); }},
      {"opencode.json", [&] { Write(dir_ / "target.json", "{}"), fs::create_symlink(dir_ / "target.json", project_ / "opencode.json"); }},
      {"the record folder",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_directories(fs::path(Record()).parent_path().parent_path());
         fs::create_symlink(dir_ / "elsewhere", fs::path(Record()).parent_path());
       }},
      {"a dangling launcher", [&] { fs::create_directories(project_ / ".cache/opencode/bin"), fs::create_symlink(dir_ / "missing", project_ / ".cache/opencode/bin/opencode"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.link();
    // The link targets are snapshotted too, so a write through a link would show up there.
    const auto project = Tree(project_), home = Tree(home_), elsewhere = Tree(dir_ / "elsewhere");
    EXPECT_EQ(Configure(), links);
    EXPECT_EQ(Tree(project_), project);
    EXPECT_EQ(Tree(home_), home);
    EXPECT_EQ(Tree(dir_ / "elsewhere"), elsewhere);
  }
  // The project folder and the home folder themselves may be reached through
  // links.
  TearDown();
  SetUp();
  // Only the project folder itself is reached through a link here; a link to the project is
  // accepted.
  fs::create_symlink(project_, dir_ / "via");
  EXPECT_EQ(Fails([&] {
              configureOpenCodeProject((dir_ / "via").string(), kGrant, settings_, editor_, home_.string());
            }),
            std::nullopt);
}

TEST_F(OpenCodeTransaction, TerminalLauncherRefusesALink) {
  ASSERT_EQ(Configure(), std::nullopt);
  const std::string command = Record().substr(0, Record().size() - 5) + ".command";
  // The link's target does not exist, so any write through it would create a file there.
  fs::create_symlink(dir_ / "target", command);
  EXPECT_EQ(Fails([&] { openCodeTerminalLauncher(project_.string(), home_.string()); }),
            (Failure{"Unsafe Terminal launcher.", std::nullopt}));
  // On refusal the link stays as it was and nothing is written at its target.
  EXPECT_TRUE(fs::is_symlink(command));
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  // Without a record folder there is nowhere to prepare it.
  fs::remove_all(fs::path(Record()).parent_path());
  EXPECT_EQ(Fails([&] { openCodeTerminalLauncher(project_.string(), home_.string()); }),
            (Failure{"Could not prepare Terminal launch.", std::nullopt}));
}

}  // namespace
}  // namespace setupapp
