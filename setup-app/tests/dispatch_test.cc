/*
 * Tests the command-line dispatcher, which picks a helper mode from the program's words, runs it
 * through a HelperModes table of handlers and returns an exit status with fixed output. Recorder
 * fills that table with handlers that log each call as one string. Each case therefore checks the
 * status, both streams and the single call at once, and an empty optional means the dispatcher
 * chose the window instead. Further tests check how the project directory is resolved, which
 * failure codes the key modes pass on, and that the built program answers helper modes without
 * starting its window backend.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup-app/entry.h"
#include "setup-app/core/failures.h"
#include "testing/run_program.h"
#include "testing/scratch.h"

namespace setupapp {
namespace {

using Words = std::vector<std::string>;

struct Recorder {
  std::vector<std::string> calls;
  // Every handler logs its mode and first word, then each further word with a '|' before it, for
  // example "team-oc g|a|b". runTeamOpenCode and runLocalPi throw, so the cases show that their
  // failure details never reach either stream.
  HelperModes Modes() {
    HelperModes m;
    auto join = [](const Words& w) {
      std::string s;
      for (const auto& x : w) s += "|" + x;
      return s;
    };
    m.runProjectOpenCode = [this, join](const std::string& d, const Words& a) { calls.push_back("project " + d + join(a)); };
    m.runLocalOpenCode = [this, join](const std::string& g, const Words& a) { calls.push_back("local-oc " + g + join(a)); };
    m.runTeamOpenCode = [this, join](const std::string& g, const Words& a) {
      calls.push_back("team-oc " + g + join(a));
      throw ClaudeSetupFailure("details that must not be shown", "renewal_denied");
    };
    m.claudeKey = [this](const std::string& g) {
      calls.push_back("claude-key " + g);
      return "KEY-" + g;
    };
    m.teamKey = [this](const std::string& g) {
      calls.push_back("team-key " + g);
      return "TEAM-" + g;
    };
    m.runTeamPi = [this, join](const std::string& g, const std::string& model, const Words& a) {
      calls.push_back("team-pi " + g + " " + model + join(a));
    };
    m.runLocalPi = [this, join](const std::string& g, const std::string& model, const Words& a) {
      calls.push_back("local-pi " + g + " " + model + join(a));
      throw std::runtime_error("pi failed loudly");
    };
    // The diagnostic handler is taken from DefaultHelperModes, so its usage and missing-directory
    // messages are the default table's own.
    m.runClaudeReleaseDiagnosticCLIIfRequested = DefaultHelperModes().runClaudeReleaseDiagnosticCLIIfRequested;
    return m;
  }
};

const char* const kProjectLine = "OpenCode project access is unavailable. Reconnect this project in Olvenray.\n";
const char* const kLocalLine = "OpenCode could not start. Review client access in Olvenray.\n";
const char* const kTeamLine = "OpenCode could not start. Review organisation access in Olvenray.\n";
const char* const kUsage = "Usage: OlvenraySetup --claude-release-diagnostic SETTINGS PROJECT\n";

struct DispatchCase {
  Words words;
  std::optional<int> status;  // nothing: the windowed start
  std::string out, err;
  std::string call;  // the handler call recorded, "" for none
};

// A mode flag counts only as the second word and is matched case-sensitively. A wrong number of
// words falls back to the window, except for the diagnostic, which answers status 2 with its usage
// line. "/p/./q/.." reaches the handler as "/p", and a handler that throws gives status 1 with a
// fixed line or with nothing.
const DispatchCase kCases[] = {
    {{"app"}, std::nullopt, "", "", ""},
    {{"app", "--unknown"}, std::nullopt, "", "", ""},
    {{"app", "--claude-key", "g1"}, 0, "KEY-g1\n", "", "claude-key g1"},
    {{"app", "--claude-key"}, std::nullopt, "", "", ""},
    {{"app", "--claude-key", "g1", "extra"}, std::nullopt, "", "", ""},
    {{"app", "--Claude-key", "g1"}, std::nullopt, "", "", ""},
    {{"app", "--team-key", "g2"}, 0, "TEAM-g2\n", "", "team-key g2"},
    {{"app", "--team-key", "g2", "x"}, std::nullopt, "", "", ""},
    {{"app", "--project-opencode"}, std::nullopt, "", "", ""},
    {{"app", "--project-opencode", "/p/./q/..", "--continue"}, 1, "", kProjectLine, "project /p|--continue"},
    {{"app", "--local-opencode", "g"}, 1, "", kLocalLine, "local-oc g"},
    {{"app", "--team-opencode", "g", "a", "b"}, 1, "", kTeamLine, "team-oc g|a|b"},
    {{"app", "--team-pi", "g"}, std::nullopt, "", "", ""},
    {{"app", "--team-pi", "g", "m"}, 1, "", "", "team-pi g m"},
    {{"app", "--local-pi", "g", "m", "x", "y"}, 1, "", "", "local-pi g m|x|y"},
    {{"app", "--local-pi", "g"}, std::nullopt, "", "", ""},
    {{"app", "--claude-release-diagnostic"}, 2, "", kUsage, ""},
    {{"app", "--claude-release-diagnostic", "s", "p", "q"}, 2, "", kUsage, ""},
    {{"app", "--claude-release-diagnostic", "s", "p"}, 1, "",
     "Claude Code release diagnostic failed: The diagnostic project directory does not exist.\n", ""},
    {{"app", "x", "--claude-release-diagnostic"}, std::nullopt, "", "", ""},
};

TEST(Dispatch, ModesArgumentCountsAndOutput) {
  for (const DispatchCase& c : kCases) {
    Recorder rec;
    std::ostringstream out, err;
    // Labels a failing row by its flag and word count, for example "--team-key x4".
    std::string name = c.words.size() > 1 ? c.words[1] + " x" + std::to_string(c.words.size()) : "(none)";
    EXPECT_EQ(dispatchHelperMode(c.words, rec.Modes(), out, err), c.status) << name;
    EXPECT_EQ(out.str(), c.out) << name;
    EXPECT_EQ(err.str(), c.err) << name;
    EXPECT_EQ(rec.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << name;
  }
}

TEST(Dispatch, ProjectDirectoryIsStandardisedAndResolved) {
  namespace fs = std::filesystem;
  // A real directory with a symlink to it tests both symlink resolution and removal of dot
  // segments.
  fs::path dir = fs::path(testing::TempDir()) / "dispatch-project";
  fs::remove_all(dir);
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = fs::canonical(dir / "real").string();
  // Each path must reach the handler absolute, with symlinks in its existing part resolved and dot
  // segments removed. "missing/../real" lands on the real directory, while "gone/x/.." keeps the
  // absent "gone" under the canonical parent.
  struct Case {
    std::string word, want;
  } cases[] = {
      {(dir / "link").string(), real},
      {(dir / "link" / "." / "sub" / "..").string(), real},
      {(dir / "missing" / ".." / "real").string(), real},
      {(dir / "gone" / "x" / "..").string(), fs::canonical(dir).string() + "/gone"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    std::ostringstream out, err;
    // A project handler that returns normally still gives status 1, as in the table above.
    EXPECT_EQ(dispatchHelperMode({"app", "--project-opencode", c.word, "-c"}, rec.Modes(), out, err), 1);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"project " + c.want + "|-c"}) << c.word;
  }
  // Relative to the current directory.
  fs::path old = fs::current_path();
  // The working directory is changed only around the call and restored before the check, so later
  // tests see the old directory even when the check fails.
  fs::current_path(dir);
  Recorder rec;
  std::ostringstream out, err;
  dispatchHelperMode({"app", "--project-opencode", "link"}, rec.Modes(), out, err);
  fs::current_path(old);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"project " + real});
}

TEST(Dispatch, KeyFailuresReportOnlyKnownCodes) {
  struct Case {
    std::function<std::string()> fail;
    std::string line;
  } cases[] = {
      {[]() -> std::string { throw ClaudeSetupFailure("m", "renewal_denied"); }, "OLVENRAY_AUTH_ERROR:renewal_denied\n"},
      {[]() -> std::string { throw ClaudeSetupFailure("m", "keychain_missing"); },
       "OLVENRAY_AUTH_ERROR:keychain_missing\n"},
      {[]() -> std::string { throw ClaudeSetupFailure("m", "renewal_response_invalid"); },
       "OLVENRAY_AUTH_ERROR:renewal_response_invalid\n"},
      {[]() -> std::string { throw ClaudeSetupFailure("m", "budget_exceeded"); },
       "OLVENRAY_AUTH_ERROR:credential_failed\n"},
      {[]() -> std::string { throw ClaudeSetupFailure("Client credential is unavailable."); },
       "OLVENRAY_AUTH_ERROR:credential_failed\n"},
      {[]() -> std::string { throw HostSetupFailure("x"); }, "OLVENRAY_AUTH_ERROR:credential_failed\n"},
      {[]() -> std::string { throw 42; }, "OLVENRAY_AUTH_ERROR:credential_failed\n"},
  };
  // Known codes carried by a setup failure pass through as auth-error lines. An unknown code, a
  // failure with no code, another failure type or a thrown int all become credential_failed. Every
  // case ends with status 1 and nothing on standard output.
  for (const Case& c : cases) {
    for (const char* mode : {"--claude-key", "--team-key"}) {
      HelperModes m;
      m.claudeKey = [&](const std::string&) { return c.fail(); };
      // Both key modes share one thrower, so each row is checked once per mode.
      m.teamKey = m.claudeKey;
      std::ostringstream out, err;
      EXPECT_EQ(dispatchHelperMode({"app", mode, "g"}, m, out, err), 1);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), c.line);
    }
  }
}

// The built program: helper modes answer without ever starting a window
// backend (an unusable Qt platform and a window script are both set, and
// neither may be touched); the other command lines open the main window.
TEST(DispatchProgram, HelperModesOfThisBuild) {
  namespace fs = std::filesystem;
  // Runs the bundled program. A transcript only appears when the window backend starts, and the
  // script closes that window at once, so windowed runs end with status 0.
  testing_support::ScratchDir scratch("dispatch-program");
  fs::path dir = scratch.path();
  fs::create_directories(dir / "home");
  fs::path script = dir / "script.json", transcript = dir / "transcript.jsonl";
  std::ofstream(script) << "[{\"close\": true}]";
  auto env = setupapp_test::ChildEnv((dir / "home").string());
  env["QT_QPA_PLATFORM"] = "no-such-platform";
  env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
  env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
  struct Case {
    Words args;
    int status;
    std::string out, err;
    bool window;
  } cases[] = {
      {{"--claude-key", "g"}, 1, "", "OLVENRAY_AUTH_ERROR:credential_invalid\n", false},
      {{"--team-key", "g"}, 1, "", "OLVENRAY_AUTH_ERROR:credential_invalid\n", false},
      {{"--project-opencode", dir.string()}, 1, "", kProjectLine, false},
      {{"--local-opencode", "g", "run"}, 1, "", kLocalLine, false},
      {{"--team-opencode", "g"}, 1, "", kTeamLine, false},
      {{"--team-pi", "g", "m"}, 1, "", "", false},
      {{"--local-pi", "g", "m", "--x"}, 1, "", "", false},
      {{"--claude-release-diagnostic", "s"}, 2, "", kUsage, false},
      {{"--claude-key", "g", "extra"}, 0, "", "", true},
      {{"--team-pi", "g"}, 0, "", "", true},
      {{}, 0, "", "", true},
  };
  // The transcript is removed before each run so its presence reflects this run alone. With a home
  // that holds no registration, both key modes report credential_invalid.
  for (const Case& c : cases) {
    fs::remove(transcript);
    auto r = setupapp_test::RunProgram(setupapp_test::BundledSetup(), c.args, env, dir.string());
    std::string name = c.args.empty() ? "(none)" : c.args[0] + " x" + std::to_string(c.args.size());
    EXPECT_EQ(r.status, c.status) << name << " stderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(fs::exists(transcript), c.window) << name;
  }
}

}  // namespace
}  // namespace setupapp
