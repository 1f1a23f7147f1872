/*
 * Checks how the device service chooses its target and guards its start. serviceTarget gives
 * production when no flag is set. With all flags set, it gives qualification only if the URL is a
 * loopback HTTP API address with a port, HOME is a private folder below a temporary root, the
 * state file is a private regular file in HOME, and the key is 32 bytes in padded standard base64.
 * Any other case gets one refusal. Further tests cover pathBelow, pinDeviceKey's refusal of
 * hostile key files, and the signal handling runDeviceService leaves when it returns.
 */
#include "device-agent/service_entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "base/files.h"
#include "device-agent/modes.h"
#include "device-agent/supervisor.h"
#include "device-agent/tests/files_fixture.h"
#include "device-agent/tests/plan_fixture.h"
#include "testing/hostile_files.h"
#include "testing/testing.h"

namespace deviceagent {
namespace {

using deviceagent_test::ScopedEnv;

// Every refused case expects this exact text, so no row can tell which rule failed.
const std::string kRefused = "service qualification requires loopback, temporary HOME/state and a pinned key";
const std::string kURL = "http://127.0.0.1:8080/device-agent/v1";

// Base64 of n copies of one byte; 32 bytes give 44 characters ending in one "=" pad.
std::string Key(size_t bytes) { return base::Base64Encode(std::string(bytes, '\x5a')); }

// A qualification run's surroundings: a temporary root standing for TMPDIR,
// HOME a 0700 folder in it, the state file 0600 in HOME.
struct Qualification {
  // Below /tmp itself, so that the rule's second root can be shown.
  std::string tmp = [] {
    // Resolved, so comparisons against resolved paths still hold where /tmp is a link; if mkdtemp
    // fails, canonical on a missing path throws and the fixture is never built.
    char tmpl[] = "/tmp/olv-qualification-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::filesystem::canonical(made ? made : "/nonexistent").string();
  }();
  std::string home = tmp + "/home";
  std::string state = home + "/state.json";
  std::string url = kURL;
  std::string key = Key(32);
  // An empty optional means Check passes nullptr, so the variable is left unset.
  std::optional<std::string> home_env = home;
  std::optional<std::string> tmpdir_env = tmp;

  // chmod makes the mode exactly 0700, whatever the umask removed from mkdir's mode.
  Qualification() {
    ::mkdir(home.c_str(), 0700);
    ::chmod(home.c_str(), 0700);
    deviceagent_test::WriteFile(state, "{}", 0600);
  }
  // The error_code overload keeps cleanup from throwing in a destructor.
  ~Qualification() {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }
  // Turns the outcome into one string: the error text, production, qualification, or "other
  // target" with the state path, so each row compares a single value.
  std::string Check() const {
    ScopedEnv h("HOME", home_env ? home_env->c_str() : nullptr);
    ScopedEnv t("TMPDIR", tmpdir_env ? tmpdir_env->c_str() : nullptr);
    auto r = serviceTarget(url, state, key);
    if (!r.ok()) return base::Text(r.error());
    if (!r->Qualification()) return "production";
    // The state path comes back resolved.
    return r->APIURL == url && r->StatePath == base::CleanPath(state) ? "qualification"
                                                                      : "other target " + r->StatePath;
  }
};

TEST(ServiceTarget, ProductionWhenNoFlagIsGiven) {
  auto r = serviceTarget("", "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Qualification());
  EXPECT_EQ(r->APIURL, "");
  EXPECT_EQ(r->StatePath, "");
}

// A folder outside both temporary roots, for a HOME that is not temporary:
// in the build folder, unless that is itself below /tmp (a clone there).
std::string OutsideTemporaryRoots() {
  // Returns the first resolved folder, of the build folder and /var/tmp, that is not below the
  // resolved /tmp. It returns an empty string if neither exists outside it.
  const std::string tmp = std::filesystem::canonical("/tmp").string();
  for (const std::string& dir : {testing_support::BuildDir(), std::string("/var/tmp")}) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(dir, ec);
    if (!ec && !pathBelow(tmp, real.string())) return real.string();
  }
  return "";
}

TEST(ServiceTarget, QualificationRules) {
  const std::string root = OutsideTemporaryRoots();
  ASSERT_FALSE(root.empty()) << "no folder outside /tmp to stand for a HOME that is not temporary";
  // The process id keeps parallel runs from sharing this folder outside the fixture's temporary
  // root.
  const std::string outside = root + "/olv-qualification-home-" + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::function<void(Qualification&)> change;
    bool accepted;
  } cases[] = {
      {"all rules hold", [](Qualification&) {}, true},
      {"only the state flag", [](Qualification& q) { q.url = q.key = ""; }, false},
      {"only the URL", [](Qualification& q) { q.state = q.key = ""; }, false},
      {"only the key", [](Qualification& q) { q.url = q.state = ""; }, false},
      // URL forms.
      {"another loopback address", [](Qualification& q) { q.url = "http://127.0.0.2:8080/device-agent/v1"; }, true},
      {"IPv6 loopback", [](Qualification& q) { q.url = "http://[::1]:8080/device-agent/v1"; }, true},
      {"scheme in capitals", [](Qualification& q) { q.url = "HTTP://127.0.0.1:8080/device-agent/v1"; }, true},
      {"https", [](Qualification& q) { q.url = "https://127.0.0.1:8080/device-agent/v1"; }, false},
      {"localhost", [](Qualification& q) { q.url = "http://localhost:8080/device-agent/v1"; }, false},
      {"short IPv4 form", [](Qualification& q) { q.url = "http://127.1:8080/device-agent/v1"; }, false},
      {"not loopback", [](Qualification& q) { q.url = "http://10.0.0.1:8080/device-agent/v1"; }, false},
      {"path with a final slash", [](Qualification& q) { q.url = kURL + "/"; }, false},
      {"another path", [](Qualification& q) { q.url = "http://127.0.0.1:8080/device-agent/v2"; }, false},
      {"dot segment", [](Qualification& q) { q.url = "http://127.0.0.1:8080/device-agent/./v1"; }, false},
      {"query", [](Qualification& q) { q.url = kURL + "?a=1"; }, false},
      {"empty query", [](Qualification& q) { q.url = kURL + "?"; }, false},
      {"fragment", [](Qualification& q) { q.url = kURL + "#top"; }, false},
      {"user information", [](Qualification& q) { q.url = "http://user@127.0.0.1:8080/device-agent/v1"; }, false},
      {"port 0", [](Qualification& q) { q.url = "http://127.0.0.1:0/device-agent/v1"; }, false},
      {"port 65536", [](Qualification& q) { q.url = "http://127.0.0.1:65536/device-agent/v1"; }, false},
      {"port 65535", [](Qualification& q) { q.url = "http://127.0.0.1:65535/device-agent/v1"; }, true},
      {"no port", [](Qualification& q) { q.url = "http://127.0.0.1/device-agent/v1"; }, false},
      {"not a URL", [](Qualification& q) { q.url = "127.0.0.1:8080"; }, false},
      // The key.
      {"key of 31 bytes", [](Qualification& q) { q.key = Key(31); }, false},
      {"key of 33 bytes", [](Qualification& q) { q.key = Key(33); }, false},
      {"URL-safe key",
       [](Qualification& q) {
         // Each three bytes of 0xfb encode as "+/v7", so swapping in the URL-safe alphabet yields
         // a different string, which is refused.
         q.key = base::Base64Encode(std::string(32, '\xfb'));
         std::replace(q.key.begin(), q.key.end(), '+', '-');
         std::replace(q.key.begin(), q.key.end(), '/', '_');
       },
       false},
      {"key without padding", [](Qualification& q) { q.key = Key(32).substr(0, 43); }, false},
      {"no key", [](Qualification& q) { q.key = ""; }, false},
      // HOME.
      {"HOME unset", [](Qualification& q) { q.home_env.reset(); }, false},
      {"HOME relative", [](Qualification& q) { q.home_env = "home"; }, false},
      {"HOME given through a link",
       [](Qualification& q) {
         // The link resolves to the valid HOME, yet giving HOME through it is refused.
         ASSERT_EQ(::symlink(q.home.c_str(), (q.tmp + "/link").c_str()), 0);
         q.home_env = q.tmp + "/link";
         q.state = q.tmp + "/link/state.json";
       },
       false},
      {"HOME 0755", [](Qualification& q) { ::chmod(q.home.c_str(), 0755); }, false},
      {"HOME the temporary root itself",
       [&](Qualification& q) {
         // HOME and TMPDIR are the same folder here, which is not strictly below the temporary
         // root, so the case is refused.
         std::filesystem::create_directories(outside);
         ::chmod(outside.c_str(), 0700);
         q.tmpdir_env = q.home_env = outside;
         q.state = outside + "/state.json";
         deviceagent_test::WriteFile(q.state, "{}", 0600);
       },
       false},
      {"HOME outside the temporary roots",
       [&](Qualification& q) {
         // TMPDIR stays on the fixture's root while HOME lies outside it and outside /tmp.
         std::filesystem::create_directories(outside);
         ::chmod(outside.c_str(), 0700);
         q.home_env = outside;
         q.state = outside + "/state.json";
         deviceagent_test::WriteFile(q.state, "{}", 0600);
       },
       false},
      {"HOME below /tmp while TMPDIR is elsewhere", [&](Qualification& q) { q.tmpdir_env = outside; }, true},
      {"TMPDIR empty means /tmp", [](Qualification& q) { q.tmpdir_env = ""; }, true},
      // The state file.
      {"state missing", [](Qualification& q) { ::unlink(q.state.c_str()); }, false},
      {"state 0644", [](Qualification& q) { ::chmod(q.state.c_str(), 0644); }, false},
      {"state a link",
       [](Qualification& q) {
         // The link points at a valid private file in HOME, and is still refused.
         deviceagent_test::WriteFile(q.home + "/real.json", "{}", 0600);
         ::unlink(q.state.c_str());
         ASSERT_EQ(::symlink((q.home + "/real.json").c_str(), q.state.c_str()), 0);
       },
       false},
      {"state a folder",
       [](Qualification& q) {
         ::unlink(q.state.c_str());
         ::mkdir(q.state.c_str(), 0600);
       },
       false},
      {"state equal to HOME", [](Qualification& q) { q.state = q.home; }, false},
      {"state outside HOME",
       [](Qualification& q) {
         // A valid private file that sits in the temporary root but not in HOME is refused.
         q.state = q.tmp + "/state.json";
         deviceagent_test::WriteFile(q.state, "{}", 0600);
       },
       false},
      {"state relative", [](Qualification& q) { q.state = "state.json"; }, false},
      {"state with a dot segment, resolved", [](Qualification& q) { q.state = q.home + "/./state.json"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row keeps one row's changes from reaching the next, and its
    // destructor removes the temporary root.
    Qualification q;
    c.change(q);
    EXPECT_EQ(q.Check(), c.accepted ? "qualification" : kRefused);
  }
  // The outside folder is not below the fixture's root, so it is removed once here; rows that
  // reuse it rewrite its state file.
  std::filesystem::remove_all(outside);
}

// The check is strict: a folder is not below itself, "/ab" is not below "/a", ".." and "."
// segments count after resolution, and a relative path never lies below an absolute one.
TEST(ServiceTarget, PathBelow) {
  struct Case {
    std::string dir, path;
    bool below;
  } cases[] = {
      {"/a", "/a/b", true},       {"/a", "/a/b/c", true},   {"/a", "/a", false},      {"/a", "/a/", false},
      {"/a", "/ab", false},       {"/a", "/a/../b", false}, {"/a/", "/a/b", true},    {"/", "/x", true},
      {"/", "/", false},          {"a", "a/b", true},       {"/a", "b", false},       {"a", "/a/b", false},
      {".", "x", true},           {".", "../x", false},     {"/a/b", "/a", false},    {"/a", "/a/./b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathBelow(c.dir, c.path), c.below) << c.dir << " " << c.path;
}

// The pinned key is the trust anchor of every configuration, and anyone in
// the user's account can put something else in its place: whatever it is,
// the check ends at once, refuses it and leaves it for the owner to see.
TEST(PinnedKey, WhatIsNoKeyFileIsRefusedAtOnce) {
  using testing_support::HostileFile;
  Qualification q;
  // The key file lives next to the state file with this suffix.
  const std::string path = q.state + ".public-key";
  for (HostileFile kind : testing_support::kHostileFiles) {
    SCOPED_TRACE(testing_support::Name(kind));
    // The content is the expected key, so a refusal can only come from the kind of file.
    testing_support::PlaceHostileFile(kind, path, q.key + "\n");
    // The same inode and size before and after show the file was neither replaced nor written to.
    struct stat before, after;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    base::Error err;
    // The call's error is captured here and must be the read error for every kind.
    EXPECT_TRUE(testing_support::EndsWithoutAWriter(path, [&] { err = pinDeviceKey(path, q.key); }));
    EXPECT_EQ(base::Text(err), "cannot read verification key");
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  // A key file of its own is created, then matched.
  std::filesystem::remove(path);
  // With the file gone, the first call creates it and the second matches it; both return no error.
  EXPECT_EQ(base::Text(pinDeviceKey(path, q.key)), "");
  EXPECT_EQ(base::Text(pinDeviceKey(path, q.key)), "");
}

// A service that ends by itself may be asked to stop while it leaves, as
// launchd or the owner's app may do at any moment: the request must not
// kill it before it has reported why it ended, nor turn its exit status
// into a death by signal.
TEST(ServiceEnd, AStopRequestWhileItLeavesIsNotAKill) {
  Qualification q;
  // A folder where the key file belongs makes runDeviceService end at once with the key read
  // error.
  ASSERT_EQ(::mkdir((q.state + ".public-key").c_str(), 0700), 0);
  ScopedEnv h("HOME", q.home.c_str());
  ScopedEnv t("TMPDIR", q.tmp.c_str());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // After each run, the signal must be ignored, so raising it leaves this process alive to check
    // the handler.
    EXPECT_EQ(base::Text(runDeviceService(q.url, q.state, q.key)), "cannot read verification key");
    // This very process plays the service: it is still here to report.
    ASSERT_EQ(::raise(sig), 0);
    // Passing nullptr as the new action only reads the current one.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::signal(sig, SIG_DFL);
  }
}

}  // namespace
}  // namespace deviceagent
