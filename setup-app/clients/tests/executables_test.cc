// Where the coding tools are found and what their version answers mean.
#include "setup-app/clients/executables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/clients/settings.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using setupapp_test::Failure;
using setupapp_test::Fails;

// The path of the built fake Claude program. When a version case uses it, it is linked into the
// home folder and reads its behaviour from home/.fake-claude.json.
std::string FakeClaude() { return testing_support::BuildDir() + "/testing/fake-claude/bin/claude"; }

// A temporary root holding a home folder and the two system folders.
class ToolsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh root. The home folder and both system folders point inside it, so an
  // installation on the machine running the tests is never seen.
  void SetUp() override {
    root_ = setupapp_test::FreshTestDir("tools");
    tools_.home = (root_ / "home").string();
    tools_.systemFolders = {(root_ / "opt/homebrew/bin").string(), (root_ / "usr/local/bin").string()};
    tools_.versionLimit = 60s;  // a test of the limit itself sets its own
    // A scripted window backend with no scripted steps is installed for the test's duration, and
    // TearDown clears it.
    backend_ = std::make_shared<window::ScriptedBackend>(std::vector<nlohmann::json>{}, "");
    window::Install(backend_);
  }
  void TearDown() override {
    // The backend is uninstalled before the root goes, so nothing installed by one test outlives
    // it.
    window::Install(nullptr);
    fs::remove_all(root_);
  }

  std::string At(const std::string& relative) { return (root_ / relative).string(); }
  // An executable shell script (mode 0755 unless given).
  std::string Script(const std::string& relative, const std::string& body, fs::perms mode = fs::perms(0755)) {
    const std::string path = At(relative);
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before its mode is set on the next line.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // The mode is set explicitly because a newly created file gets the process's default mode,
    // which need not be executable.
    fs::permissions(path, mode);
    return path;
  }
  // The target need not exist; the dangling-link case relies on this.
  std::string Link(const std::string& relative, const std::string& target) {
    const std::string path = At(relative);
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
    return path;
  }

  fs::path root_;
  CodingTools tools_;
  std::shared_ptr<window::ScriptedBackend> backend_;
};

// Each case states a search order: for claude and pi it is home/.local/bin, then opt/homebrew/bin,
// then usr/local/bin. Opencode checks home/.opencode/bin before those. A candidate counts only if
// it resolves to an executable regular file.
TEST_F(ToolsTest, TheFirstExecutablePlaceWins) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string(const CodingTools&)> locate;
    std::string want;  // relative to the root, or the failure's text
  } cases[] = {
      {"claude nowhere", [] {}, [](const CodingTools& t) { return claudeExecutable(t); },
       "Install Claude Code before connecting this client."},
      {"claude everywhere: the home folder's",
       [&] {
         Script("home/.local/bin/claude", "");
         Script("opt/homebrew/bin/claude", "");
         Script("usr/local/bin/claude", "");
       },
       [](const CodingTools& t) { return claudeExecutable(t); }, "home/.local/bin/claude"},
      {"a file that is not executable is passed over",
       [&] {
         Script("home/.local/bin/claude", "", fs::perms(0644));
         Script("usr/local/bin/claude", "");
       },
       [](const CodingTools& t) { return claudeExecutable(t); }, "usr/local/bin/claude"},
      {"a folder of that name is passed over",
       [&] {
         fs::create_directories(At("home/.local/bin/claude"));
         Script("opt/homebrew/bin/claude", "");
       },
       [](const CodingTools& t) { return claudeExecutable(t); }, "opt/homebrew/bin/claude"},
      {"a link counts by its target, and is reported as itself",
       [&] { Link("home/.local/bin/claude", Script("elsewhere/claude-2.1.300", "")); },
       [](const CodingTools& t) { return claudeExecutable(t); }, "home/.local/bin/claude"},
      {"a link to nothing or to a plain file is passed over",
       [&] {
         Link("home/.local/bin/claude", At("elsewhere/gone"));
         Link("opt/homebrew/bin/claude", Script("elsewhere/plain", "", fs::perms(0600)));
         Script("usr/local/bin/claude", "");
       },
       [](const CodingTools& t) { return claudeExecutable(t); }, "usr/local/bin/claude"},
      {"opencode: its own folder before .local",
       [&] {
         Script("home/.opencode/bin/opencode", "");
         Script("home/.local/bin/opencode", "");
       },
       [](const CodingTools& t) { return openCodeExecutable(t); }, "home/.opencode/bin/opencode"},
      {"opencode: .local before Homebrew",
       [&] {
         Script("home/.local/bin/opencode", "");
         Script("opt/homebrew/bin/opencode", "");
       },
       [](const CodingTools& t) { return openCodeExecutable(t); }, "home/.local/bin/opencode"},
      {"opencode nowhere", [&] { Script("home/.local/bin/claude", ""); },
       [](const CodingTools& t) { return openCodeExecutable(t); }, "Install OpenCode before connecting this client."},
      {"pi only in /usr/local", [&] { Script("usr/local/bin/pi", ""); },
       [](const CodingTools& t) { return piExecutable(t); }, "usr/local/bin/pi"},
      {"pi in the home folder and in Homebrew",
       [&] {
         Script("opt/homebrew/bin/pi", "");
         Script("home/.local/bin/pi", "");
       },
       [](const CodingTools& t) { return piExecutable(t); }, "home/.local/bin/pi"},
      {"pi nowhere", [] {}, [](const CodingTools& t) { return piExecutable(t); },
       "Install Pi before connecting this client."},
  };
  for (const Case& c : cases) {
    // The root is wiped between cases so that files from an earlier case cannot satisfy a later
    // one.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.arrange();
    std::string got;
    try {
      got = c.locate(tools_);
      // A found path must lie under the root. For example, root/home/.local/bin/claude is cut down
      // to home/.local/bin/claude, so the table can hold relative paths.
      ASSERT_EQ(got.rfind(root_.string() + "/", 0), 0u) << c.name << ": " << got;
      got = got.substr(root_.string().size() + 1);
    } catch (const ClaudeSetupFailure& f) {
      got = f.message;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ToolsTest, ThePathIsNeverSearched) {
  const std::string elsewhere = Script("on-path/claude", "echo 2.1.300\n");
  // The value is copied before setenv, because the pointer from getenv may not stay valid once
  // PATH is changed.
  const char* old = getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  // PATH now names a folder holding a working claude that answers 2.1.300, yet the lookup must
  // still fail.
  setenv("PATH", (root_ / "on-path").string().c_str(), 1);
  auto failure = Fails([&] { claudeExecutable(tools_); });
  // PATH is restored before the expectation runs, so a failed check cannot leave the changed value
  // behind for later tests.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(failure, Failure({"Install Claude Code before connecting this client.", std::nullopt}));
}

// From the cases, an accepted answer has these properties. It comes from standard output and the
// program exits with status 0. Its first word, after leading spaces, is three dot-separated runs
// of digits. That version is no older than 2.1.283, compared number by number.
TEST_F(ToolsTest, ClaudeCodeVersions) {
  const std::string identify = "Could not identify the installed Claude Code version.";
  const std::string update =
      "Update Claude Code to a version that supports the qualified full-workflow check (2.1.283 or later).";
  struct Case {
    const char* name;
    std::string script;       // the program's body; empty: the fake claude program
    nlohmann::json fake;      // the fake's script, when it is used
    std::string want;         // the version, or the failure's text
  } cases[] = {
      {"the fake's own answer", "", nlohmann::json::object(), "2.1.346"},
      {"first word, the rest ignored", "echo '2.1.283 (Claude Code) extra words'", {}, "2.1.283"},
      {"a bare version and a line break", "echo 2.1.283", {}, "2.1.283"},
      {"leading spaces", "printf '   2.1.300 (Claude Code)'", {}, "2.1.300"},
      {"one too old", "echo '2.1.282 (Claude Code)'", {}, update},
      {"compared as numbers", "echo 2.10.0", {}, "2.10.0"},
      {"an older major version", "echo '1.99.999 (Claude Code)'", {}, update},
      {"a letter before the digits", "echo 'v2.1.300 (Claude Code)'", {}, identify},
      {"two numbers", "echo '2.1 (Claude Code)'", {}, identify},
      {"a good answer with a failed status", "echo 2.1.300; exit 1", {}, identify},
      {"the version on standard error only", "echo 2.1.300 >&2", {}, identify},
      {"nothing at all", "exit 0", {}, identify},
      {"garbage bytes", "printf '\\377\\376\\001\\033[31m'", {}, identify},
      {"a failure form of the fake", "", {{"stdout", ""}, {"stderr", "claude: not logged in\n"}, {"exit", 1}},
       identify},
      // Megabytes of output: only the first 128 bytes count.
      {"a flood after a good first word", "", {{"stdout", "2.1.300 (Claude Code) "}, {"repeat", 200000}},
       "2.1.300"},
      {"a flood without a space", "", {{"stdout", "2.1.300\n"}, {"repeat", 200000}}, identify},
      {"answers, then leaves a descendant holding the output", "", {{"linger", true}}, "2.1.346"},
      {"never exits", "", {{"hang", true}}, identify},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // An empty script selects the fake program, which is linked in as claude and given its JSON
    // script. Any other case writes a shell script.
    if (c.script.empty()) {
      Link("home/.local/bin/claude", FakeClaude());
      std::ofstream(At("home/.fake-claude.json")) << c.fake.dump();
    } else {
      Script("home/.local/bin/claude", c.script + "\n");
    }
    // Only a program that never exits meets the limit; for the rest it is
    // far beyond a start on a busy machine, and far beyond the bound below.
    const bool hangs = c.fake.is_object() && c.fake.contains("hang");
    tools_.versionLimit = hangs ? 2s : 60s;
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    try {
      got = claudeClientVersion(tools_);
    } catch (const ClaudeSetupFailure& f) {
      // A version failure carries only a message and no code.
      EXPECT_FALSE(f.code) << c.name;
      got = f.message;
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Nothing waits much past the limit, nor for a lingering descendant.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangs ? 15s : 20s) << c.name;
  }

  // The tool is started with exactly HOME and the fixed PATH.
  tools_.versionLimit = 60s;
  fs::remove_all(root_);
  fs::create_directories(root_ / "home");
  // The script dumps its own environment into home/env, so the test can see exactly what the child
  // was given.
  Script("home/.local/bin/claude", "env > \"$HOME/env\"; echo 2.1.300\n");
  // A variable set in this process just before the call must not appear in the child's
  // environment.
  setenv("OLV_TOOLS_TEST_LEAK", "x", 1);
  EXPECT_EQ(claudeClientVersion(tools_), "2.1.300");
  unsetenv("OLV_TOOLS_TEST_LEAK");
  auto env = base::ReadFile(At("home/env"));
  ASSERT_TRUE(env.ok());
  EXPECT_NE(env->find("HOME=" + tools_.home + "\n"), std::string::npos) << *env;
  // PATH must be this exact fixed list, whatever PATH this process has.
  EXPECT_NE(env->find("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << *env;
  EXPECT_EQ(env->find("OLV_TOOLS_TEST_LEAK"), std::string::npos) << *env;
}

TEST_F(ToolsTest, AToolThatCannotBeStartedIsThePlatformsError) {
  // Executable, but no program the system can start.
  const std::string path = At("home/.local/bin/claude");
  fs::create_directories(fs::path(path).parent_path());
  // The literal is split after the hex escape. Otherwise \x7f would run on into the hex digit E
  // and form a different byte. The file starts with the ELF magic but is not a real program, so
  // starting it fails.
  std::ofstream(path) << "\x7f" "ELF not really";
  fs::permissions(path, fs::perms(0755));
  // A failure to start the program is a PlatformFailure, not a ClaudeSetupFailure with a
  // user-facing message.
  EXPECT_THROW(claudeClientVersion(tools_), PlatformFailure);
}

// From the cases: standard output is used when it holds anything besides white space, and
// otherwise standard error is used. The trimmed text must be exactly three dot-separated numbers,
// the exit status must be 0, and oversized or endless output is rejected.
TEST_F(ToolsTest, PiVersions) {
  const std::string identify = "Could not identify the installed Pi version.";
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"on standard output", "echo 0.73.1", "0.73.1"},
      // What Pi does when its input is not a terminal.
      {"on standard error, standard output empty", "echo 0.73.1 >&2", "0.73.1"},
      {"standard output only a line break", "echo; echo 0.73.1 >&2", "0.73.1"},
      {"standard output wins when it has something", "echo pi; echo 0.73.1 >&2", identify},
      {"surrounded by white space", "printf '  0.73.1 \\n\\n'", "0.73.1"},
      {"the program's name first", "echo 'pi 0.73.1'", identify},
      {"two numbers", "echo 0.73", identify},
      {"a failed status", "echo 0.73.1; exit 1", identify},
      {"megabytes", "yes 0.73.1 | head -c 5000000", identify},
      {"never exits", "echo 0.73.1; exec sleep 60", identify},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    // Only usr/local/bin/pi exists, so the lookup falls through both earlier folders. Script
    // creates the parent folders after the root was removed.
    Script("usr/local/bin/pi", c.script + "\n");
    // The short limit is chosen by matching the case's name, so renaming the "never exits" case
    // would give it the full 60 seconds.
    tools_.versionLimit = std::string(c.name) == "never exits" ? 2s : 60s;
    std::string got;
    try {
      got = piClientVersion(tools_);
    } catch (const ClaudeSetupFailure& f) {
      got = f.message;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Versions are compared run by run as whole numbers, not as text. So 2.10.0 is later than 2.1.283,
// and 02.001.283 equals 2.1.283 because leading zeros are dropped. A run longer than a 64-bit
// integer still compares as larger.
TEST(VersionOrder, RunsOfDigitsAreNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool earlier;
  } cases[] = {
      {"2.1.282", "2.1.283", true},   {"2.1.283", "2.1.283", false},
      {"2.1.300", "2.1.283", false},  {"2.10.0", "2.1.283", false},
      {"2.1.99", "2.1.283", true},    {"02.001.283", "2.1.283", false},
      {"1.999.999", "2.1.283", true}, {"99999999999999999999999.0.0", "2.1.283", false},
      {"2.1.283", "99999999999999999999999.0.0", true},
  };
  // A false result for equal versions shows that the comparison is strictly earlier, not
  // earlier-or-equal.
  for (const Case& c : cases) EXPECT_EQ(versionEarlier(c.a, c.b), c.earlier) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace setupapp
