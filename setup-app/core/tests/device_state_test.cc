/*
 * Tests for reading the device agent's state record. They cover where its path comes from and
 * which file contents load as a record. They also check which failures are
 * ErrAgentStateIncomplete, how non-regular files in the file's place are refused, and how
 * connectedDevice sorts outcomes into a device, an owner-facing failure or a platform failure. The
 * last test checks that reading removes leftover temporary copies. Each test works in its own
 * directory under the gtest temp directory, which is cleared first so that files from an earlier
 * run cannot change the result.
 */
#include "setup-app/core/device_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "setup-app/core/failures.h"
#include "testing/hostile_files.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;

TEST(DeviceState, PathsFollowTheHomeDirectory) {
  // HOME is saved here and set back at the end so later tests in the process see it unchanged; an
  // unset HOME comes back as an empty one.
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/Users/ann", 1);
  auto p = agentStatePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/Users/ann/Library/Application Support/olvenray-device-agent/state.json");
  EXPECT_EQ(agentStatusPath(*p), "/Users/ann/Library/Application Support/olvenray-device-agent/state.json.status");
  // An empty HOME must make agentStatePath return an error instead of a path.
  setenv("HOME", "", 1);
  EXPECT_FALSE(agentStatePath().ok());
  setenv("HOME", old.c_str(), 1);
}

TEST(DeviceState, LoadTable) {
  fs::path dir = fs::path(testing::TempDir()) / "device-state";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "state.json").string();
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Marks text that parses as JSON but fails the record check; such cases must fail with
    // ErrAgentStateIncomplete, while malformed, empty or oversized text must fail with some other
    // error.
    bool incomplete = false;  // JSON, but not the record
  } cases[] = {
      {"written by the agent", R"({"device_id":"3f2a","agent_token":"tok"})", true},
      {"other string members", R"({"agent_token":"tok","device_id":"3f2a","x":"y"})", true},
      {"not an object", R"(["3f2a","tok"])", false, true},
      {"number value", R"({"device_id":"3f2a","agent_token":"tok","n":1})", false, true},
      {"missing token", R"({"device_id":"3f2a"})", false, true},
      {"empty id", R"({"device_id":"","agent_token":"tok"})", false, true},
      {"trailing text", R"({"device_id":"3f2a","agent_token":"tok"}x)", false},
      {"empty file", "", false},
      {"oversized", R"({"device_id":"3f2a","agent_token":")" + std::string(70000, 'a') + "\"}", false},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same file, with mode 0600, before it is loaded.
    ASSERT_EQ(base::WriteFileAtomic(path, c.text, 0600), nullptr);
    auto s = loadAgentState(path);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    // The check works both ways: "number value" parses but fails the record rules, so it must be
    // ErrAgentStateIncomplete, while "trailing text" is a parse failure and must not be.
    EXPECT_EQ(!s.ok() && base::Is(s.error(), ErrAgentStateIncomplete), c.incomplete) << c.name;
    if (s.ok()) {
      EXPECT_EQ(s->deviceID, "3f2a");
      EXPECT_EQ(s->agentToken, "tok");
    }
  }
  // The file still holds the last case's oversized text, which does not load, so agentStateExists
  // must not depend on the content.
  EXPECT_TRUE(agentStateExists(path));
  fs::remove(path);
  EXPECT_FALSE(agentStateExists(path));
  EXPECT_FALSE(loadAgentState(path).ok());
}

// Anyone in the user's account can put something else in the state file's
// place: reading ends at once, with an error that says what it found.
TEST(DeviceState, WhatIsNoStateFileIsRefusedAtOnce) {
  using testing_support::HostileFile;
  fs::path dir = fs::path(testing::TempDir()) / "device-state-hostile";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  const std::pair<HostileFile, std::string> cases[] = {
      {HostileFile::kFifo, "could not read device state: open " + path + ": not a regular file"},
      {HostileFile::kLink, "could not read device state: open " + path + ": is a symbolic link"},
      {HostileFile::kHuge, "device state is too large"},
  };
  for (const auto& [kind, says] : cases) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::PlaceHostileFile(kind, path, R"({"device_id":"3f2a","agent_token":"tok"})");
    std::optional<base::Result<AgentState>> s;
    // The load runs inside EndsWithoutAWriter, which must report true; the optional stays empty
    // unless the load returned.
    EXPECT_TRUE(testing_support::EndsWithoutAWriter(path, [&] { s = loadAgentState(path); }));
    ASSERT_TRUE(s.has_value());
    // A successful load is turned into a string that matches no expected message, so the failure
    // prints a readable value.
    EXPECT_EQ(s->ok() ? "read as a state" : base::Text(s->error()), says);
  }
  fs::remove_all(dir);
}

// A connection flow starts only from a claimed device: a record whose id is
// a UUID. An unreadable file is the platform's failure, not the owner's.
TEST(DeviceState, ConnectedDeviceTable) {
  fs::path dir = fs::path(testing::TempDir()) / "device-state-connected";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  // The id is a UUID in upper case; "3f2a" below is the same kind of record with an id that is not
  // a UUID.
  const std::string id = "3F2A9C1E-0B4D-4E8F-9A7B-6C5D4E3F2A1B";
  enum Outcome { kDevice, kNotConnected, kPlatform };
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
    Outcome outcome;
  } cases[] = {
      {"claimed", R"({"device_id":")" + id + R"(","agent_token":"tok"})", kDevice},
      {"id no UUID", R"({"device_id":"3f2a","agent_token":"tok"})", kNotConnected},
      {"incomplete", R"({"device_id":")" + id + R"("})", kNotConnected},
      {"no JSON", "{", kPlatform},
      {"no file", std::nullopt, kPlatform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before every case so that the "no file" case really finds none.
    fs::remove(path);
    if (c.text) {
      ASSERT_EQ(base::WriteFileAtomic(path, *c.text, 0600), nullptr);
    }
    switch (c.outcome) {
      case kDevice: {
        const AgentState s = connectedDevice(path);
        EXPECT_EQ(s.deviceID, id);
        EXPECT_EQ(s.agentToken, "tok");
        break;
      }
      // A non-UUID id or a missing token must throw ClaudeSetupFailure with the connect text;
      // ADD_FAILURE catches a call that returns normally.
      case kNotConnected:
        try {
          connectedDevice(path);
          ADD_FAILURE() << "no failure";
        } catch (const ClaudeSetupFailure& e) {
          EXPECT_STREQ(e.what(), "Connect this Mac to Olvenray first.");
        }
        break;
      // Text that is not JSON, or an absent file, must throw PlatformFailure and not the
      // owner-facing failure.
      case kPlatform:
        EXPECT_THROW(connectedDevice(path), PlatformFailure);
        break;
    }
  }
  fs::remove_all(dir);
}

TEST(DeviceState, ReadingRemovesCopiesLeftByAnInterruptedSave) {
  fs::path dir = fs::path(testing::TempDir()) / "device-state-leftovers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "state.json").string();
  ASSERT_EQ(base::WriteFileAtomic(path, R"({"device_id":"3f2a","agent_token":"tok"})", 0600), nullptr);
  // Written in place, not atomically, under the name a save uses for its temporary copy.
  ASSERT_EQ(base::WriteFileInPlace((dir / ".state.json.tmp-99").string(), R"({"agent_token":"TOKEN"})", 0600),
            nullptr);
  ASSERT_EQ(base::WriteFileInPlace((dir / ".state.json.tmp-99.keep").string(), "not ours", 0600), nullptr);
  EXPECT_TRUE(loadAgentState(path).ok());
  EXPECT_FALSE(fs::exists(dir / ".state.json.tmp-99"));
  // Only the exact temporary-copy name is removed; a name with a further suffix is left alone.
  EXPECT_TRUE(fs::exists(dir / ".state.json.tmp-99.keep"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace setupapp
