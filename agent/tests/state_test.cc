/*
 * Tests how the agent reads and writes its on-disk device state and the helpers that shape device
 * requests. LoadState must sort file contents into success, "incomplete" and decode errors, refuse
 * FIFOs, symbolic links and oversized files at once, and delete temporary copies left by an
 * interrupted save. saveState must write compact JSON with private permissions, creating parent
 * directories and replacing an old file whole. Every test works in its own scratch directory; the
 * ID pattern, URL joining and heartbeat encoding are checked directly.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/api.h"
#include "base/files.h"
#include "testing/hostile_files.h"
#include "testing/scratch.h"

namespace {

class TempDir : public testing_support::ScratchDir {
 public:
  TempDir() : ScratchDir("olv-agent") {}
};

// Binary mode writes NUL and invalid UTF-8 bytes unchanged, and opening truncates, so each write
// fully replaces the old contents.
void WriteRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. The result compares directly with 0600 or 0700, and a failed stat leaves 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A well-formed object whose id or token is missing, empty, null, or fails ValidDeviceID is
// "incomplete", and so is the bare document null. Anything that is not exactly one JSON object
// with string-or-null fields is a decode error, including an array and any byte after the value
// other than white space. Unknown members are skipped even when they hold invalid UTF-8.
TEST(LoadState, FileContents) {
  const std::string id128(128, 'a');
  struct Case {
    const char* name;
    std::string content;
    enum { kOk, kIncomplete, kDecodeError } want;
    // These stay empty for the cases that expect an error.
    std::string id = "", token = "";
  };
  const Case cases[] = {
      {"complete", R"({"device_id":"dev_1-A","agent_token":"tok"})", Case::kOk, "dev_1-A", "tok"},
      {"unknown keys and blanks", " {\"x\":[1],\"agent_token\":\"t\",\"device_id\":\"d\"}\n", Case::kOk, "d", "t"},
      {"longest id", R"({"device_id":")" + id128 + R"(","agent_token":"t"})", Case::kOk, id128, "t"},
      {"no token", R"({"device_id":"d"})", Case::kIncomplete},
      {"no id", R"({"agent_token":"t"})", Case::kIncomplete},
      {"empty token", R"({"device_id":"d","agent_token":""})", Case::kIncomplete},
      {"null fields", R"({"device_id":null,"agent_token":null})", Case::kIncomplete},
      {"null document", "null", Case::kIncomplete},
      {"id with slash", R"({"device_id":"a/b","agent_token":"t"})", Case::kIncomplete},
      {"id with query", R"({"device_id":"a?b","agent_token":"t"})", Case::kIncomplete},
      {"id with fragment", R"({"device_id":"a#b","agent_token":"t"})", Case::kIncomplete},
      {"id dot dot", R"({"device_id":"..","agent_token":"t"})", Case::kIncomplete},
      {"id with blank", R"({"device_id":"a b","agent_token":"t"})", Case::kIncomplete},
      {"id too long", R"({"device_id":")" + id128 + R"(a","agent_token":"t"})", Case::kIncomplete},
      {"not JSON", "device_id=d", Case::kDecodeError},
      {"empty file", "", Case::kDecodeError},
      {"text after the value", R"({"device_id":"d","agent_token":"t"}x)", Case::kDecodeError},
      {"two values", R"({"device_id":"d","agent_token":"t"}{})", Case::kDecodeError},
      {"wrong type", R"({"device_id":7,"agent_token":"t"})", Case::kDecodeError},
      {"array", R"(["d","t"])", Case::kDecodeError},
      {"NUL and text after the value", R"({"device_id":"d","agent_token":"t"})" + std::string("\0{x", 3),
       Case::kDecodeError},
      {"white space then NUL", R"({"device_id":"d","agent_token":"t"})" + std::string("\n\0", 2),
       Case::kDecodeError},
      {"bad UTF-8 in an unknown member", "{\"x\":\"\xC0\xFF\",\"device_id\":\"d\",\"agent_token\":\"t\"}", Case::kOk,
       "d", "t"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(dir / "state.json", c.content);
    auto st = agent::LoadState(dir / "state.json");
    switch (c.want) {
      case Case::kOk:
        ASSERT_TRUE(st.ok()) << base::Text(st.error());
        EXPECT_EQ(st->DeviceID, c.id);
        EXPECT_EQ(st->AgentToken, c.token);
        break;
      case Case::kIncomplete:
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(base::Text(st.error()), "device agent state is incomplete");
        break;
      case Case::kDecodeError:
        ASSERT_FALSE(st.ok());
        // Decode errors are told apart from incomplete state only by their message.
        EXPECT_NE(base::Text(st.error()), "device agent state is incomplete");
        break;
    }
  }
}

TEST(LoadState, DecodingErrorNeverQuotesTheFile) {
  // A file cut inside the token: the message says where, not what.
  TempDir dir;
  const std::string content = R"({"device_id":"d","agent_token":"SECRET-TOKEN-1)";
  WriteRaw(dir / "state.json", content);
  auto st = agent::LoadState(dir / "state.json");
  ASSERT_FALSE(st.ok());
  const std::string text = base::Text(st.error());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The content is cut inside the token string, so the reported position equals the content's full
  // length, where the input ran out.
  EXPECT_NE(text.find("at byte " + std::to_string(content.size())), std::string::npos) << text;
}

TEST(LoadState, MissingFileIsNotFound) {
  TempDir dir;
  auto st = agent::LoadState(dir / "state.json");
  ASSERT_FALSE(st.ok());
  // A missing file is reported as "does not exist", which keeps it apart from a decode error.
  EXPECT_TRUE(base::IsNotExist(st.error())) << base::Text(st.error());
}

// Anyone in the user's account can put something else in the state file's
// place: loading ends at once, with an error that says what it found.
TEST(LoadState, WhatIsNoStateFileIsRefusedAtOnce) {
  using testing_support::HostileFile;
  const std::pair<HostileFile, std::string> cases[] = {
      {HostileFile::kFifo, "not a regular file"},
      {HostileFile::kLink, "is a symbolic link"},
      {HostileFile::kHuge, "device agent state is too large"},
  };
  TempDir dir;
  const std::string path = dir / "state.json";
  for (const auto& [kind, says] : cases) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::PlaceHostileFile(kind, path, R"({"device_id":"d","agent_token":"t"})");
    std::optional<base::Result<agent::State>> st;
    // st is optional so the check below can tell a load that never returned inside
    // EndsWithoutAWriter from one that did.
    EXPECT_TRUE(testing_support::EndsWithoutAWriter(path, [&] { st = agent::LoadState(path); }));
    ASSERT_TRUE(st.has_value());
    // A successful load is turned into text that contains none of the expected substrings, so it
    // fails the match.
    EXPECT_THAT(st->ok() ? "read as a state" : base::Text(st->error()), ::testing::HasSubstr(says));
  }
}

TEST(SaveState, WritesCompactPrivateFileAndReadsBack) {
  TempDir dir;
  const std::string path = dir / "a/b/state.json";
  ASSERT_EQ(agent::saveState(path, {"dev-1", "tok<&>"}), nullptr);
  EXPECT_EQ(*base::ReadFile(path), R"({"device_id":"dev-1","agent_token":"tok\u003c\u0026\u003e"})");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
  auto st = agent::LoadState(path);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->DeviceID, "dev-1");
  EXPECT_EQ(st->AgentToken, "tok<&>");
}

// The old 4096-byte file is longer than the new contents, so an exact match proves it was replaced
// rather than overwritten in place. The mode is tightened from 0644 to 0600, and the single
// directory entry shows no temporary file was left.
TEST(SaveState, ReplacesLooserOldFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir / "state.json";
  WriteRaw(path, std::string(4096, 'x'));
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(agent::saveState(path, {"d2", "t2"}), nullptr);
  EXPECT_EQ(*base::ReadFile(path), R"({"device_id":"d2","agent_token":"t2"})");
  EXPECT_EQ(ModeOf(path), 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(LoadState, RemovesCopiesLeftByAnInterruptedSave) {
  // A save killed before its rename leaves a whole token in a stray file.
  for (bool with_state : {true, false}) {
    TempDir dir;
    if (with_state) {
      ASSERT_EQ(agent::saveState(dir / "state.json", {"d", "t"}), nullptr);
    }
    WriteRaw(dir / ".state.json.tmp-4242", R"({"device_id":"d","agent_token":"TOKEN"})");
    WriteRaw(dir / ".state.json.tmp-x", "not ours");
    // Cleanup runs whether or not state.json exists: the copy named with 4242 is removed while the
    // one ending in x is left. The load succeeds only when a real state file was saved first.
    EXPECT_EQ(agent::LoadState(dir / "state.json").ok(), with_state);
    EXPECT_FALSE(std::filesystem::exists(dir / ".state.json.tmp-4242")) << with_state;
    EXPECT_TRUE(std::filesystem::exists(dir / ".state.json.tmp-x")) << with_state;
  }
}

TEST(SaveState, UnwritableDirectoryIsPassedUp) {
  TempDir dir;
  WriteRaw(dir / "file", "x");
  // A path component is a regular file, so the directories cannot be created, and saveState must
  // return an error.
  EXPECT_NE(agent::saveState(dir / "file/state.json", {"d", "t"}), nullptr);
}

// Accepted IDs are 1 to 128 ASCII letters, digits, underscores or hyphens. An empty ID, a dot, a
// slash, '?', '#', '%', a non-ASCII character, a newline or a 129th character is rejected.
TEST(DeviceID, Pattern) {
  EXPECT_TRUE(agent::ValidDeviceID("Az09_-"));
  EXPECT_TRUE(agent::ValidDeviceID(std::string(128, 'Z')));
  for (const char* bad : {"", "a.b", "a/b", "a?b", "a#b", "a%2Fb", "é", "a\nb"}) {
    EXPECT_FALSE(agent::ValidDeviceID(bad)) << bad;
  }
  EXPECT_FALSE(agent::ValidDeviceID(std::string(129, 'Z')));
}

TEST(DeviceURL, TrimsOneSlashAndKeepsIdVerbatim) {
  struct Case {
    const char* base;
    const char* id;
    const char* want;
  } cases[] = {
      {"https://h/device-agent/v1", "d", "https://h/device-agent/v1/devices/d/presence"},
      {"https://h/device-agent/v1/", "d", "https://h/device-agent/v1/devices/d/presence"},
      {"https://h/device-agent/v1//", "d", "https://h/device-agent/v1//devices/d/presence"},
      {"https://h/v1", "a/b?c", "https://h/v1/devices/a/b?c/presence"},
  };
  // DeviceURL trims one trailing slash from the base, then appends "/devices/", the unescaped id
  // and the suffix. For example, "x//" trims only to "x/".
  for (const auto& c : cases) EXPECT_EQ(agent::DeviceURL(c.base, c.id, "/presence"), c.want);
  EXPECT_EQ(agent::TrimBaseURL(""), "");
  EXPECT_EQ(agent::TrimBaseURL("/"), "");
  EXPECT_EQ(agent::TrimBaseURL("x//"), "x/");
}

// Fields come out in a fixed order. Only an empty actual_model_digest and a zero memory_used are
// left out, while false flags and zero counts stay.
TEST(Heartbeat, EncodingOmitsOnlyEmptyDigestAndZeroMemory) {
  agent::Heartbeat zero;
  zero.AgentVersion = agent::Version;
  EXPECT_EQ(agent::EncodeHeartbeat(zero).value(),
            R"({"connector_ok":false,"runtime_ok":false,"model_ready":false,"active_requests":0,"queue_depth":0,)"
            R"("agent_version":"2.0.23"})");

  // 9007199254740993 is 2^53+1, which a double cannot hold, so the expected text checks that every
  // digit is written exactly.
  agent::Heartbeat full{true, true, true, "sha256:<ab>", 3, -1, 9007199254740993, "2.0.23"};
  EXPECT_EQ(agent::EncodeHeartbeat(full).value(),
            R"({"connector_ok":true,"runtime_ok":true,"model_ready":true,"actual_model_digest":"sha256:\u003cab\u003e",)"
            R"("active_requests":3,"queue_depth":-1,"memory_used":9007199254740993,"agent_version":"2.0.23"})");

  agent::Heartbeat negative_memory = zero;
  negative_memory.MemoryUsed = -5;
  // Only zero omits memory_used; a negative value is still written.
  EXPECT_NE(agent::EncodeHeartbeat(negative_memory).value().find(R"("memory_used":-5)"), std::string::npos);
}

}  // namespace
