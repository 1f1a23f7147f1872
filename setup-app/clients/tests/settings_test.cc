/*
 * Tests the functions that read, merge and save a project's client settings file and that build
 * the device and team connection settings. readClaudeSettings turns a file into a JSON object,
 * claudeSettings or teamClaudeSettings merges the connection's keys into it, and
 * saveClaudeSettings writes the result through a temporary copy that is renamed over the target.
 * Each fixture test works in a fresh directory, root_, which TearDown removes. FailureOf reduces
 * any thrown setup or platform failure to comparable text, and Leftovers finds stray temporary
 * copies by their prefix. The kill tests fork a writer, end it mid-write and check that the next
 * write clears up after it.
 */
#include "setup-app/clients/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/service.h"
#include "setup-app/core/failures.h"
#include "setup-app/clients/tests/client_test_support.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

const std::string kGrant = "5A4F2D8E-0B7C-4C1E-9A3D-2F6E8B1C7D90";
const std::string kLinks = "Symbolic links are not supported for Claude Code settings.";
const std::string kUnreadable = "The existing Claude Code settings could not be read.";
const std::string kPlatform = "<platform>";  // a PlatformFailure, whatever its text

// Builds a version 4 contract for model "m" with a context limit of 1001, an output limit of 250
// and the given request timeout in seconds, defaulting to 120; DeviceGrant reads these back from
// the env keys.
ClientContract Contract(int64_t timeout = 120) {
  Value obj = {{"version", 4},
               {"client_id", "claude_code"},
               {"model", "m"},
               {"budget_policy", "adapt"},
               {"streaming_mode", "buffered"},
               {"context_limit", 1001},
               {"output_limit", 250},
               {"request_timeout_seconds", timeout},
               {"plan_hash", "p"},
               {"required_checks",
                {"authentication", "coding", "automatic_tools", "tool_result", "streaming", "client_read",
                 "client_implemented", "client_tested", "client_verified"}}};
  return ClientContract(obj, "m");
}

// Runs f and returns the message of a ClaudeSetupFailure, which must carry no code, the kPlatform
// marker for any PlatformFailure, or "" when nothing is thrown; any other exception escapes into
// the test.
template <class F>
std::string FailureOf(F&& f) {
  try {
    f();
  } catch (const ClaudeSetupFailure& e) {
    EXPECT_FALSE(e.code.has_value());
    return e.message;
  } catch (const PlatformFailure&) {
    return kPlatform;
  }
  return "";
}

// A failed read returns "<unreadable>", which no expected content equals, so a missing file cannot
// pass as empty or unchanged.
std::string Slurp(const fs::path& p) {
  auto r = base::ReadFile(p.string());
  return r.ok() ? *r : "<unreadable>";
}

// Uses lstat so a link reports its own mode and not its target's; the mask keeps permission,
// setuid, setgid and sticky bits, and a failed lstat yields 0, which never matches 0600 or 0700.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The error_code overload makes a missing directory yield an empty list instead of throwing; rfind
// at position 0 is a prefix test, so only names starting with the writer's temporary prefix count.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".olvenray-", 0) == 0) out.push_back(name);
  }
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = setupapp_test::FreshTestDir("settings");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// A connection as the flows make it: read, merge, write. Each existing file
// either gets the connection's settings or is left exactly as it was.
TEST_F(SettingsTest, ExistingFilesAreReplacedOrLeft) {
  // The head is 8 bytes and the tail 2, so the padding is 1048566 bytes and the object is exactly
  // 1048576 bytes; the "huge" case drops the tail and adds one more x, making it 1048577 bytes.
  const std::string kObject1MiB = [] {
    std::string head = "{\"pad\":\"", tail = "\"}";
    return head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
  }();
  // 600 nested objects, for the depth-limit case.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 600; ++i) deep += "}";
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> make;  // leaves .claude/settings.local.json
    std::string failure;                                // "" when written
  };
  // Writes the text in binary mode so every byte, including invalid UTF-8, reaches the file
  // unchanged.
  auto file = [](std::string text) {
    return [text](const fs::path& p) {
      fs::create_directories(p / ".claude");
      std::ofstream(p / ".claude/settings.local.json", std::ios::binary) << text;
    };
  };
  // Parse errors, empty files, bare numbers and non-file targets fail as platform failures, while
  // an array and the file one byte over 1 MiB fail as unreadable; an env that is null or a string
  // fails on its own message.
  Case cases[] = {
      {"absent", [](const fs::path&) {}, ""},
      {"folder absent too", [](const fs::path& p) { fs::remove_all(p); }, ""},
      {"an object with other keys", file(R"({"permissions":{"allow":["Bash"]},"env":{"HTTPS_PROXY":"http://p"},"model":"old","apiKeyHelper":"x"})"), ""},
      {"env empty object", file(R"({"env":{}})"), ""},
      {"exactly 1 MiB", file(kObject1MiB), ""},
      {"empty", file(""), kPlatform},
      {"not an object", file("[]"), kUnreadable},
      {"a number", file("42"), kPlatform},
      {"broken", file("{\"a\":"), kPlatform},
      {"comments", file("{\n  // the model\n  \"model\": \"x\"\n}"), kPlatform},
      {"trailing comma", file(R"({"a":1,})"), kPlatform},
      {"invalid UTF-8", file("{\"a\":\"\xff\"}"), kPlatform},
      {"nested too deeply", file(deep), kPlatform},
      {"huge", file(kObject1MiB.substr(0, kObject1MiB.size() - 2) + "x\"}"), kUnreadable},
      {"env null", file(R"({"env":null})"), "The existing Claude Code environment settings are invalid."},
      {"env a string", file(R"({"env":"A=1"})"), "The existing Claude Code environment settings are invalid."},
      {"a link to a file",
       [](const fs::path& p) {
         fs::create_directories(p / ".claude");
         std::ofstream(p / "elsewhere.json") << "{}";
         fs::create_symlink(p / "elsewhere.json", p / ".claude/settings.local.json");
       },
       kLinks},
      {"a dangling link",
       [](const fs::path& p) {
         fs::create_directories(p / ".claude");
         fs::create_symlink(p / "nowhere.json", p / ".claude/settings.local.json");
       },
       kLinks},
      {"the folder a link",
       [](const fs::path& p) {
         fs::create_directories(p / "real");
         std::ofstream(p / "real/settings.local.json") << "{}";
         fs::create_directory_symlink(p / "real", p / ".claude");
       },
       kLinks},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / ".claude/settings.local.json"); }, kPlatform},
      {"a FIFO",
       [](const fs::path& p) {
         fs::create_directories(p / ".claude");
         // An ASSERT here returns only from the lambda, so a failed mkfifo leaves the case to run
         // on without its FIFO.
         ASSERT_EQ(::mkfifo((p / ".claude/settings.local.json").c_str(), 0600), 0);
       },
       kPlatform},
  };
  for (const Case& c : cases) {
    // Each case gets its own project directory, p followed by its index, worked out from the
    // element's distance from the start of the array.
    const fs::path project = root_ / ("p" + std::to_string(&c - cases));
    fs::create_directories(project);
    c.make(project);
    const fs::path target = project / ".claude/settings.local.json";
    // symlink_status does not follow links, so a dangling link counts as existing and a link to a
    // regular file does not count as regular.
    const bool existed = fs::exists(fs::symlink_status(target));
    const bool regular = fs::is_regular_file(fs::symlink_status(target));
    // The original bytes are kept only for regular files, the one kind whose content must survive
    // a failure unchanged.
    const std::string before = regular ? Slurp(target) : "";
    Value read;
    // All three steps run inside one FailureOf, so a failure from the read, the merge or the save
    // is compared the same way.
    std::string failure = FailureOf([&] {
      read = readClaudeSettings(target.string());
      Value merged = claudeSettings(read, kGrant, "m", Contract(), kInstalledSetupExecutable);
      saveClaudeSettings(merged, target.string());
    });
    EXPECT_EQ(failure, c.failure) << c.name;
    if (c.failure.empty()) {
      // A successful write must leave a regular file, not a link, with mode 0600, whatever was
      // there before.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.name;
      EXPECT_EQ(ModeOf(target), 0600u) << c.name;
      auto written = base::json::ParseExact(Slurp(target));
      ASSERT_TRUE(written.ok()) << c.name;
      EXPECT_EQ((*written)["model"], "m") << c.name;
      EXPECT_EQ((*written)["env"]["ANTHROPIC_MODEL"], "m") << c.name;
      // Keys the connection does not set are carried through.
      for (const auto& [k, v] : read.items()) {
        if (k != "env" && k != "model" && k != "apiKeyHelper") {
          EXPECT_EQ((*written)[k], v) << c.name << " " << k;
        }
      }
      // The connection may change values in env, but it must not drop any key the owner had there.
      if (read.contains("env")) {
        for (const auto& [k, v] : read["env"].items()) {
          if (!(*written)["env"].contains(k)) ADD_FAILURE() << c.name << " lost env " << k;
        }
      }
      // When the file did not exist, the writer's newly made .claude folder must be private, mode
      // 0700.
      if (!existed) {
        EXPECT_EQ(ModeOf(project / ".claude"), 0700u) << c.name;
      }
    } else if (regular) {
      EXPECT_EQ(Slurp(target), before) << c.name;
    } else if (existed) {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(target))) << c.name;
    }
    // No temporary copy may remain after a success or a failure.
    EXPECT_EQ(Leftovers(project / ".claude"), std::vector<std::string>{}) << c.name;
    // A link's target is never touched.
    if (fs::exists(project / "elsewhere.json")) {
      EXPECT_EQ(Slurp(project / "elsewhere.json"), "{}") << c.name;
    }
  }
}

// The owner's numbers are written back byte for byte, also those a double or
// a 64-bit integer cannot hold and those written in a form of their own.
TEST_F(SettingsTest, NumbersAreWrittenBackAsRead) {
  // The file is written back with the owner's spelling of each number, so neither wide integers
  // nor rounding doubles may alter a digit.
  const char* numbers[] = {
      "123456789012345678901234567890",  // beyond any integer or double
      "18446744073709551616",            // 2^64
      "-9223372036854775809",            // one below the smallest int64
      "9007199254740993",                // 2^53 + 1: exact as an integer
      "0.30000000000000000001",          // more digits than a double keeps
      "-0",
      "-0.0",
      "0e0",
      "1e2",
      "1E+2",
      "-1.5e-7",
      "2.5E-3",
      "1.50",
      "1e308",
      // Ordinary numbers.
      "0",
      "42",
      "-7",
      "0.1",
      "1.5",
      "18446744073709551615",
      "-9223372036854775808",
  };
  // The permissions object holds 1e2 at a second level of nesting, so the spelling has to survive
  // inside nested objects too.
  std::string text = "{\"permissions\": {\"allow\": [\"Bash\"], \"limit\": 1e2},\n\"env\": {\"KEEP\": \"x\"},\n";
  std::string nested;
  // Each number goes in twice, once as key nK and once as an element of the nested array, so both
  // object members and array elements are checked.
  for (size_t i = 0; i < std::size(numbers); ++i) {
    text += "\"n" + std::to_string(i) + "\": " + numbers[i] + ",\n";
    nested += (i > 0 ? "," : "") + std::string(numbers[i]);
  }
  text += "\"nested\": [" + nested + "]}";
  const fs::path target = root_ / ".claude/settings.local.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << text;

  const Value read = readClaudeSettings(target.string());
  saveClaudeSettings(claudeSettings(read, kGrant, "m", Contract(), kInstalledSetupExecutable), target.string());
  const std::string written = Slurp(target);
  for (size_t i = 0; i < std::size(numbers); ++i) {
    // The writer sorts keys, and "nested" and "permissions" sort after every nK, so each nK line
    // is followed by a comma in the output.
    EXPECT_NE(written.find("\n  \"n" + std::to_string(i) + "\": " + numbers[i] + ",\n"), std::string::npos)
        << numbers[i] << " in\n" << written;
    // Array elements sit at four spaces of indent; the last one is followed by the closing bracket
    // instead of a comma.
    EXPECT_NE(written.find("\n    " + std::string(numbers[i]) + (i + 1 < std::size(numbers) ? ",\n" : "\n  ]")),
              std::string::npos)
        << numbers[i] << " in the array";
  }
  // The other keys stay as they were; the connection's own are set.
  EXPECT_NE(written.find("\"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ],\n    \"limit\": 1e2\n  }"),
            std::string::npos)
      << written;
  auto again = base::json::ParseExact(written);
  ASSERT_TRUE(again.ok()) << base::Text(again.error());
  EXPECT_EQ((*again)["env"]["KEEP"], "x");
  EXPECT_EQ((*again)["env"]["ANTHROPIC_MODEL"], "m");
  EXPECT_EQ((*again)["model"], "m");
  // Parsed as a double, 2^64 reads as 1.8446744073709552e+19, while the file still holds the 20
  // original digits.
  EXPECT_EQ((*again)["n1"].dump(), "1.8446744073709552e+19");  // still the number it was
  // numbers[15] is "42", so n15 must parse as the integer 42.
  EXPECT_EQ((*again)["n15"], 42);

  // Read again and written again: nothing moves.
  saveClaudeSettings(readClaudeSettings(target.string()), target.string());
  EXPECT_EQ(Slurp(target), written);
}

// A missing file, and a path whose parent is a regular file, both read as an empty object instead
// of failing.
TEST_F(SettingsTest, MissingFileReadsAsEmptyObject) {
  EXPECT_EQ(readClaudeSettings((root_ / "none/.claude/settings.local.json").string()), Value::object());
  // A parent that is a file: nothing can be there either.
  std::ofstream(root_ / "plain") << "x";
  EXPECT_EQ(readClaudeSettings((root_ / "plain/settings.json").string()), Value::object());
}

// The writer sorts keys at every level, indents by two spaces and ends without a newline; the new
// file gets mode 0600 even though the old one had 0644.
TEST_F(SettingsTest, WriterReplacesAtomicallyWithAPrivateSortedCopy) {
  const fs::path target = root_ / "opencode.json";
  std::ofstream(target) << R"({"old":true})";
  fs::permissions(target, fs::perms(0644));
  Value v = {{"b", 1}, {"a", {{"d", "x"}, {"c", Value::array({1, 2})}}}};
  saveClaudeSettings(v, target.string());
  EXPECT_EQ(Slurp(target), "{\n  \"a\": {\n    \"c\": [\n      1,\n      2\n    ],\n    \"d\": \"x\"\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});

  // A link at the target is replaced, never followed.
  std::ofstream(root_ / "real.json") << "{}";
  fs::create_symlink(root_ / "real.json", root_ / "linked.json");
  // Saving through a link path replaces the link with a regular file and leaves the file it
  // pointed to holding "{}".
  saveClaudeSettings(v, (root_ / "linked.json").string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "linked.json")));
  EXPECT_EQ(Slurp(root_ / "real.json"), "{}");
}

TEST_F(SettingsTest, WriterFailuresLeaveTheTargetAndNoTemporaryFile) {
  // Rename fails: a folder holding a file is in the target's place.
  const fs::path folder = root_ / "settings.json";
  fs::create_directories(folder / "keep");
  // A non-empty folder at the target makes the rename fail, and the folder and its contents stay
  // in place.
  EXPECT_EQ(FailureOf([&] { saveClaudeSettings(Value::object(), folder.string()); }),
            "Cannot replace Claude Code settings.");
  EXPECT_TRUE(fs::is_directory(folder / "keep"));
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});

  // The temporary file cannot be made (a folder no one may create files in).
  EXPECT_EQ(FailureOf([&] { saveClaudeSettings(Value::object(), "/proc/olvenray-settings.json"); }),
            "Cannot write private Claude Code settings.");

  // The folder cannot be made; a value that cannot be encoded.
  std::ofstream(root_ / "file") << "x";
  // The parent "file" is a regular file, so the folder cannot be made and a platform failure
  // results.
  EXPECT_EQ(FailureOf([&] { saveClaudeSettings(Value::object(), (root_ / "file/sub/s.json").string()); }), kPlatform);
  const fs::path target = root_ / "s.json";
  // A string holding the byte 0xff cannot be encoded, so the save fails before any target file is
  // made.
  EXPECT_EQ(FailureOf([&] { saveClaudeSettings(Value{{"a", std::string("\xff")}}, target.string()); }), kPlatform);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});
}

// A writer killed at the rename, or while it fills its copy, loses nothing,
// and what it leaves goes with the next write: with the copy unnamed until
// it is whole (where the platform has unnamed files) and named from the start.
class SettingsKillTest : public SettingsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Resets the hook to false before the base TearDown so no later test sees it still set.
  void TearDown() override {
    base::testhooks::SetNamedTemporariesOnly(false);
    SettingsTest::TearDown();
  }
  // Runs saveClaudeSettings in a child that cut is to end.
  void KilledWriter(const fs::path& target, const std::function<void()>& cut, int signal) {
    // The child runs cut and then the save, and reaches _exit(0) only if no signal stopped it;
    // _exit skips the test framework's exit handlers in the child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cut();
      saveClaudeSettings(Value{{"new", true}}, target.string());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have died of exactly the expected signal; a normal exit or another signal
    // fails the test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  }
};

// The parameter true forces named temporaries only, and false leaves the writer free to use
// unnamed files where the platform has them; the instances are named Named and Unnamed.
INSTANTIATE_TEST_SUITE_P(Ways, SettingsKillTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(SettingsKillTest, AKilledWriterLeavesNoStrayFile) {
  base::testhooks::SetNamedTemporariesOnly(GetParam());
  const fs::path dir = root_ / ".claude";
  const fs::path target = dir / "settings.local.json";
  fs::create_directories(dir);
  std::ofstream(target) << R"({"old":true})";
  // A copy an earlier writer left, before copies were locked while written.
  std::ofstream(dir / ".olvenray-0F4E7C1A-2B3D-4E5F-8A9B-C0D1E2F3A4B5.tmp") << R"({"grant":"secret"})";
  // Not of our naming: no UUID, or one in lower case.
  const std::vector<std::string> foreign = {".olvenray-0f4e7c1a-2b3d-4e5f-8a9b-c0d1e2f3a4b5.tmp", ".olvenray-notes.tmp"};
  for (const auto& name : foreign) std::ofstream(dir / name) << "theirs";

  // Killed at the rename: the copy is whole and named by then.
  KilledWriter(target, [] { base::testhooks::SetBeforeAtomicRename([](const std::string&) { ::raise(SIGKILL); }); },
               SIGKILL);
  EXPECT_EQ(Slurp(target), R"({"old":true})");
  // The next save must remove both the stale copy written above and the killed writer's named
  // copy, leaving only the two foreign files.
  saveClaudeSettings(Value{{"next", true}}, target.string());
  EXPECT_EQ(Slurp(target), "{\n  \"next\": true\n}");
  auto left = Leftovers(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, foreign);

  // Killed while it fills its copy (the file size limit ends it, as a kill
  // at that moment would): an unnamed copy leaves nothing at all.
  KilledWriter(target, [] {
    // With an 8-byte file size limit in the child, writing the encoded object, which is longer
    // than 8 bytes, raises SIGXFSZ; the limit is set only in the forked child.
    struct rlimit lim {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }, SIGXFSZ);
  EXPECT_EQ(Slurp(target), "{\n  \"next\": true\n}");
  left = Leftovers(dir);
  // A named copy leaves exactly one extra file behind, while an unnamed copy leaves none.
  EXPECT_EQ(left.size(), foreign.size() + (GetParam() ? 1 : 0));
  saveClaudeSettings(Value{{"last", true}}, target.string());
  left = Leftovers(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, foreign);
}

// The device connection sets fifteen env keys; with the kept HTTPS_PROXY, whose older model entry
// is overwritten, env holds 16. The expected API_TIMEOUT_MS values fit the timeout in seconds
// times 1000 plus 15000: 600 gives 615000 and 1 gives 16000.
TEST(ClaudeSettings, DeviceGrant) {
  Value in = {{"env", {{"HTTPS_PROXY", "http://proxy"}, {"ANTHROPIC_MODEL", "old"}}},
              {"permissions", {{"allow", {"Bash"}}}},
              {"model", "old"},
              {"apiKeyHelper", "old"}};
  Value out = claudeSettings(in, kGrant, "qwen", Contract(600), kInstalledSetupExecutable);
  const Value& env = out["env"];
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], base::ServiceBaseURL() + "/device-client");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "");
  for (const char* k : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                        "ANTHROPIC_DEFAULT_OPUS_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"}) {
    EXPECT_EQ(env[k], "qwen") << k;
  }
  EXPECT_EQ(env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"], "0");
  EXPECT_EQ(env["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"], "240000");
  EXPECT_EQ(env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "1001");
  EXPECT_EQ(env["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "250");
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT"], "0");
  EXPECT_EQ(env["MAX_THINKING_TOKENS"], "0");
  EXPECT_EQ(env["API_TIMEOUT_MS"], "615000");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://proxy");
  EXPECT_EQ(env.size(), 16u);
  EXPECT_EQ(out["permissions"], in["permissions"]);
  EXPECT_EQ(out["model"], "qwen");
  // The helper command is the quoted executable path, the --claude-key flag and the grant.
  EXPECT_EQ(out["apiKeyHelper"],
            "\"" + std::string(kInstalledSetupExecutable) + "\" --claude-key " + kGrant);
  EXPECT_EQ(claudeSettings(Value::object(), kGrant, "q", Contract(1), kInstalledSetupExecutable)["env"]["API_TIMEOUT_MS"],
            "16000");

  const std::string reinstall = "Reinstall the signed Device Agent in Applications.";
  // A grant that is not in UUID form, an empty model or an executable other than
  // kInstalledSetupExecutable fails with the reinstall message; an env that is null or an array
  // fails as invalid environment settings.
  struct Case {
    Value settings;
    std::string grant, model, executable, want;
  } cases[] = {
      {Value::object(), "not-a-uuid", "q", kInstalledSetupExecutable, reinstall},
      {Value::object(), kGrant, "", kInstalledSetupExecutable, reinstall},
      {Value::object(), kGrant, "q", "/opt/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup", reinstall},
      {Value{{"env", nullptr}}, kGrant, "q", kInstalledSetupExecutable,
       "The existing Claude Code environment settings are invalid."},
      {Value{{"env", Value::array()}}, kGrant, "q", kInstalledSetupExecutable,
       "The existing Claude Code environment settings are invalid."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf([&] { claudeSettings(c.settings, c.grant, c.model, Contract(), c.executable); }), c.want)
        << c.grant << " " << c.executable;
  }
}

// Team settings are layered over device settings: the base URL, model, tokens and helper change,
// while device-only keys such as the context limit and the other model entries keep their device
// values.
TEST(ClaudeSettings, TeamGrant) {
  // Here the executable may be any path, even one in Downloads, as long as the shell would read it
  // unchanged inside double quotes.
  Value device = claudeSettings(Value::object(), kGrant, "local", Contract(), kInstalledSetupExecutable);
  const std::string exe = "/Users/me/Downloads/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup";
  Value out = teamClaudeSettings(device, kGrant, "org-model", exe);
  EXPECT_EQ(out["env"]["ANTHROPIC_BASE_URL"], base::ServiceBaseURL() + "/team-client/v1");
  EXPECT_EQ(out["env"]["ANTHROPIC_MODEL"], "org-model");
  EXPECT_EQ(out["env"]["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(out["env"]["ANTHROPIC_API_KEY"], "");
  // The device connection's other keys stay as they were.
  EXPECT_EQ(out["env"]["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "1001");
  EXPECT_EQ(out["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL"], "local");
  EXPECT_EQ(out["model"], "org-model");
  // The helper uses the --team-key flag, with the path quoted the same way as the device helper.
  EXPECT_EQ(out["apiKeyHelper"], "\"" + exe + "\" --team-key " + kGrant);

  const std::string invalid = "Invalid team access.";
  struct Case {
    Value settings;
    std::string grant, model, executable, want;
  } cases[] = {
      {Value::object(), "g", "m", exe, invalid},
      {Value::object(), kGrant, "", exe, invalid},
      // A path that would change the command once the shell reads it.
      {Value::object(), kGrant, "m", "/tmp/a\"; rm -rf ~; \"/OlvenraySetup", invalid},
      {Value::object(), kGrant, "m", "/tmp/$(id)/OlvenraySetup", invalid},
      {Value::object(), kGrant, "m", "/tmp/`id`/OlvenraySetup", invalid},
      {Value::object(), kGrant, "m", "/tmp/a\\/OlvenraySetup", invalid},
      {Value::object(), kGrant, "m", "/tmp/a\nb/OlvenraySetup", invalid},
      {Value{{"env", nullptr}}, kGrant, "m", exe, "Existing Claude settings are invalid."},
      {Value::object(), kGrant, "m", "/tmp/it's here/OlvenraySetup", ""},
  };
  // Each case must fail with the listed message, or with "" when it succeeds; the path with a
  // single quote is accepted, since that character has no special meaning inside double quotes.
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf([&] { teamClaudeSettings(c.settings, c.grant, c.model, c.executable); }), c.want)
        << c.executable;
  }
}

}  // namespace
}  // namespace setupapp
