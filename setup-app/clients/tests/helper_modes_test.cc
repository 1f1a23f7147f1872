// The key helper modes as a coding tool runs them: the built program, the
// session's keychain and the simulated service. A tool sees a token line and
// exit status 0, or exactly one "OLVENRAY_AUTH_ERROR:" line and status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/credentials/credential_lock.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/uuid.h"
#include "testing/run_program.h"
#include "testing/client_credentials.h"
#include "testing/session_bus.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using testing_support::ClientCredentialService;
using testing_support::ServiceSim;
using testing_support::SimResponse;

class HelperModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("helper-modes");
    fs::create_directories(dir_ / "home");
    env_ = setupapp_test::ChildEnv((dir_ / "home").string());
    for (const auto& [k, v] : sim_.ChildEnv()) env_[k] = v;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr) << "the tests run in a D-Bus session with an unlocked keyring";
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  }
  void TearDown() override {
    for (const auto& q : items_) keychain::UserKeychain()->Delete(q);
    fs::remove_all(dir_);
  }

  setupapp_test::Ran Run(const std::string& mode, const std::string& grant, const std::string& run = "run",
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::function<bool()>& kill_when = nullptr,
                         const std::string& program = setupapp_test::BundledSetup()) {
    fs::create_directories(dir_ / run);
    return setupapp_test::RunProgram(program, {mode, grant}, env_, (dir_ / run).string(), timeout, kill_when);
  }
  void Put(const keychain::Query& q, const std::string& value) {
    items_.push_back(q);
    saveClaudeCredential(*keychain::UserKeychain(), q, value);
  }
  void PutDevice(const std::string& grant, const ClientCredentialService::Pair& p,
                 std::optional<std::string> renewal = std::nullopt) {
    Put(deviceQuery(grant), encodeClaudeCredential({p.access, p.refresh, *credentialDate(p.expiresAt), renewal}));
  }
  void PutTeam(const std::string& grant, const ClientCredentialService::Pair& p) {
    items_.push_back(teamQuery(grant));
    storeTeamCredential(*keychain::UserKeychain(), grant, p.access, p.refresh, p.expiresAt, std::nullopt);
  }
  // A settled device key comes from program as it is stored.
  void ExpectSettledKeyFrom(const std::string& program);
  ClaudeCredential StoredDevice(const std::string& grant) {
    return std::get<ClaudeCredential>(
        decodeDeviceCredential(readClientCredential(*keychain::UserKeychain(), deviceQuery(grant))));
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::vector<keychain::Query> items_;
  ServiceSim sim_;
  ClientCredentialService service_{sim_};
};

void ExpectToken(const setupapp_test::Ran& r, const std::string& token, const std::string& name) {
  EXPECT_EQ(r.status, 0) << name << " stderr: " << r.err;
  EXPECT_EQ(r.out, token + "\n") << name;
  EXPECT_EQ(r.err, "") << name;
}

void ExpectFailure(const setupapp_test::Ran& r, const std::string& code, const std::string& name) {
  EXPECT_EQ(r.status, 1) << name;
  EXPECT_EQ(r.out, "") << name;
  EXPECT_EQ(r.err, "OLVENRAY_AUTH_ERROR:" + code + "\n") << name;
}

void HelperModesTest::ExpectSettledKeyFrom(const std::string& program) {
  const std::string settled = newUUID();
  auto p = service_.Issue(settled, false);
  PutDevice(settled, p);
  ExpectToken(Run("--claude-key", settled, "settled", std::chrono::seconds(60), nullptr, program), p.access,
              "settled device credential from " + program);
}

// The key modes never need the app's window library: from a bundle that
// lacks it, a settled key is printed and a due one renewed as from the
// whole bundle.
TEST_F(HelperModesTest, KeyModesRunWithoutTheWindowLibrary) {
  const std::string program = setupapp_test::WindowlessSetup(dir_.string());
  ASSERT_FALSE(fs::exists(fs::path(program).parent_path().parent_path() / "Frameworks" / bundle::kSetupWindowLibrary));

  ExpectSettledKeyFrom(program);

  const std::string due = newUUID();
  PutTeam(due, service_.Issue(due, true, std::chrono::seconds(30)));
  auto r = Run("--team-key", due, "due", std::chrono::seconds(60), nullptr, program);
  ExpectToken(r, service_.Current(due).access, "due team credential");

  ExpectFailure(Run("--claude-key", newUUID(), "missing", std::chrono::seconds(60), nullptr, program),
                "keychain_missing", "no item");
}

// The objects the dynamic loader opened for a run: with LD_DEBUG=files it
// names each in a file of its own under dir (one per process).
std::string LoadedObjects(const fs::path& dir) {
  std::string all;
  for (const auto& f : fs::directory_iterator(dir)) {
    auto text = base::ReadFile(f.path().string());
    if (text.ok()) all += *text;
  }
  return all;
}

// The program a coding tool starts again and again names no library that
// only the windows or the service need: the dynamic loader would map each,
// and everything below it, at every start.
TEST(HelperModesProgram, NeedsNoWindowOrNetworkLibrary) {
  const fs::path dir = setupapp_test::FreshTestDir("needed-libraries");
  auto r = setupapp_test::RunProgram("/usr/bin/readelf", {"--dynamic", "--wide", setupapp_test::BundledSetup()}, {},
                                     dir.string());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
  }
  ASSERT_FALSE(needed.empty()) << r.out;
  for (const char* library : {"libQt6", "libX11", "libxcb", "libGL", "libcurl", "libssl", "libcrypto"}) {
    for (const std::string& line : needed) EXPECT_EQ(line.find(library), std::string::npos) << line;
  }
  fs::remove_all(dir);
}

// A key that needs no renewal is handed out without the network library,
// libcurl or OpenSSL ever being loaded; a due one loads them to renew.
TEST_F(HelperModesTest, OnlyARenewalLoadsTheNetworkLibrary) {
  struct Case {
    std::string name, mode;
    bool due;
  } cases[] = {
      {"settled device credential", "--claude-key", false},
      {"settled team credential", "--team-key", false},
      {"due device credential", "--claude-key", true},
      {"due team credential", "--team-key", true},
  };
  for (const Case& c : cases) {
    const std::string grant = newUUID();
    const bool team = c.mode == "--team-key";
    auto p = service_.Issue(grant, team, c.due ? std::chrono::seconds(30) : std::chrono::seconds(3600));
    if (team) {
      PutTeam(grant, p);
    } else {
      PutDevice(grant, p);
    }
    const fs::path trace = dir_ / ("loader-" + grant);
    fs::create_directories(trace);
    env_["LD_DEBUG"] = "files";
    env_["LD_DEBUG_OUTPUT"] = (trace / "ld").string();
    auto r = Run(c.mode, grant, "run-" + grant);
    env_.erase("LD_DEBUG");
    env_.erase("LD_DEBUG_OUTPUT");
    ExpectToken(r, service_.Current(grant).access, c.name);
    const std::string loaded = LoadedObjects(trace);
    ASSERT_NE(loaded.find("libc.so"), std::string::npos) << c.name << ": the loader wrote no trace";
    for (const char* object : {bundle::kSetupNetworkLibrary, "libcurl", "libssl", "libcrypto"}) {
      EXPECT_EQ(loaded.find(object) != std::string::npos, c.due) << c.name << ": " << object;
    }
  }
}

// Without the network library in the bundle a settled key is still handed
// out; a renewal, and every other helper mode, fails saying what is missing
// instead of opening a window.
TEST_F(HelperModesTest, MissingNetworkLibrarySaysSo) {
  const std::string program = setupapp_test::SetupWithout(dir_.string(), bundle::kSetupNetworkLibrary);
  const std::string library =
      (fs::path(program).parent_path().parent_path() / "Frameworks" / bundle::kSetupNetworkLibrary).string();
  ASSERT_FALSE(fs::exists(library));
  const std::string missing =
      "OlvenraySetup: the app's network library cannot be loaded from " + library + " (";
  const std::string reinstall = "). Reinstall Olvenray Device Agent.\n";

  ExpectSettledKeyFrom(program);

  const std::string due = newUUID();
  auto old_pair = service_.Issue(due, false, std::chrono::seconds(30));
  PutDevice(due, old_pair);
  auto r = Run("--claude-key", due, "due", std::chrono::seconds(60), nullptr, program);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(missing, 0), 0u) << r.err;
  const std::string last = reinstall + "OLVENRAY_AUTH_ERROR:credential_failed\n";
  EXPECT_TRUE(r.err.size() > last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
      << r.err;
  EXPECT_TRUE(sim_.RequestsTo("/device-client/v1/refresh").empty());
  auto stored = StoredDevice(due);
  EXPECT_EQ(stored.accessToken, old_pair.access);
  EXPECT_FALSE(stored.renewalID);

  fs::create_directories(dir_ / "pi");
  auto pi = setupapp_test::RunProgram(program, {"--team-pi", newUUID(), "model"}, env_, (dir_ / "pi").string());
  EXPECT_EQ(pi.status, 1);
  EXPECT_EQ(pi.out, "");
  EXPECT_EQ(pi.err.rfind(missing, 0), 0u) << pi.err;
  EXPECT_NE(pi.err.find(reinstall), std::string::npos) << pi.err;
}

TEST_F(HelperModesTest, TokenLineOrOneFailureLine) {
  struct Case {
    std::string name, mode;
    // Prepares the grant; returns the token the tool must get, "" for none.
    std::function<std::string(const std::string& grant)> prepare;
    std::string code;  // the failure's code when no token
  } cases[] = {
      {"settled device credential", "--claude-key",
       [&](const std::string& g) {
         auto p = service_.Issue(g, false);
         PutDevice(g, p);
         return p.access;
       }},
      {"due device credential", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false, std::chrono::seconds(30)));
         return std::string("renewed");
       }},
      {"legacy device item", "--claude-key",
       [&](const std::string& g) {
         Put(deviceQuery(g), "ol_client_legacy_" + g.substr(0, 8));
         return "ol_client_legacy_" + g.substr(0, 8);
       }},
      {"due team credential", "--team-key",
       [&](const std::string& g) {
         PutTeam(g, service_.Issue(g, true, std::chrono::seconds(30)));
         return std::string("renewed");
       }},
      {"no item", "--claude-key", [](const std::string&) { return std::string(); }, "keychain_missing"},
      {"no team item", "--team-key", [](const std::string&) { return std::string(); }, "keychain_missing"},
      {"device item of garbage", "--claude-key",
       [&](const std::string& g) {
         Put(deviceQuery(g), std::string("\x00\x01garbage{", 10));
         return std::string();
       },
       "credential_failed"},
      {"team item of garbage", "--team-key",
       [&](const std::string& g) {
         Put(teamQuery(g), R"({"access":"ol_team_a","refresh":"ol_team_refresh_b","expires":"soon"})");
         return std::string();
       },
       "credential_invalid"},
      {"renewal denied", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false, std::chrono::seconds(5)));
         service_.ScriptNextRefresh(SimResponse::Json(403, "{}"));
         return std::string();
       },
       "renewal_denied"},
      {"service unavailable", "--team-key",
       [&](const std::string& g) {
         PutTeam(g, service_.Issue(g, true, std::chrono::seconds(5)));
         service_.ScriptNextRefresh(SimResponse::Json(502, "<html>bad gateway</html>"));
         return std::string();
       },
       "renewal_server_unavailable"},
      {"renewal refused", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false, std::chrono::seconds(5)));
         service_.ScriptNextRefresh(SimResponse::Json(400, "{}"));
         return std::string();
       },
       "renewal_http_failed"},
      {"renewal answer of garbage", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false, std::chrono::seconds(5)));
         service_.ScriptNextRefresh(SimResponse::Json(200, "ol_client_leaked"));
         return std::string();
       },
       "renewal_response_invalid"},
      {"renewal answer for another grant", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false, std::chrono::seconds(5)));
         service_.ScriptNextRefresh(SimResponse::Json(
             200, R"({"token":"ol_client_other","refresh_token":"ol_refresh_other","access_expires_at":"2099-01-01T00:00:00Z","grant_id":"00000000-0000-4000-8000-000000000000"})"));
         return std::string();
       },
       "renewal_response_invalid"},
      {"renewal cut short", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false, std::chrono::seconds(5)));
         SimResponse r;
         r.stream = [](const testing_support::StreamWrite& w) {
           w("{\"token\":\"ol_client_", 19);
           return false;
         };
         service_.ScriptNextRefresh(r);
         return std::string();
       },
       "renewal_network"},
      {"lock file with two links", "--claude-key",
       [&](const std::string& g) {
         PutDevice(g, service_.Issue(g, false));
         const std::string dir = credentialLockDirectory();
         ::mkdir(dir.c_str(), 0700);
         const std::string file = dir + "/device-" + g + ".lock";
         withCredentialLock("device", g, [] {});
         EXPECT_EQ(::link(file.c_str(), (dir_ / "second-link").c_str()), 0);
         return std::string();
       },
       "renewal_lock_unavailable"},
  };
  for (const Case& c : cases) {
    const std::string grant = newUUID();
    std::string want = c.prepare(grant);
    auto r = Run(c.mode, grant);
    if (want == "renewed") want = service_.Current(grant).access;
    if (!want.empty()) {
      ExpectToken(r, want, c.name);
    } else {
      ExpectFailure(r, c.code, c.name);
      // No token of the grant reaches either stream.
      EXPECT_EQ(r.err.find("ol_"), std::string::npos) << c.name;
    }
    fs::remove(dir_ / "second-link");
  }
  ExpectFailure(Run("--claude-key", "not-a-grant"), "credential_invalid", "not a UUID");
  ExpectFailure(Run("--team-key", "../../x"), "credential_invalid", "a path");
  // No keychain to talk to: no bus named, none in the user's folder.
  env_.erase("DBUS_SESSION_BUS_ADDRESS");
  ExpectFailure(Run("--claude-key", newUUID()), "keychain_read_failed", "no session bus");
}

// A coding tool may start the helper with a bare environment, as the
// release diagnostic starts Claude Code: HOME, PATH, TMPDIR and the memory
// switch. The helper finds the user's bus where the desktop keeps it (here a
// bus of the test's own, in the stand-in of /run/user), and fails with its
// one line where there is none.
TEST_F(HelperModesTest, AKeyReachesAToolThatNamesNoBus) {
  const fs::path users = dir_ / "users", runtime = users / std::to_string(::getuid()), none = dir_ / "none";
  fs::create_directories(none);
  fs::create_directories(dir_ / "tmp");
  testing_support::PrivateSessionBus bus(runtime.string());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::string grant = newUUID();
  const auto p = service_.Issue(grant, false);
  std::map<std::string, std::string> on_bus = setupapp_test::ChildEnv((dir_ / "home").string());
  on_bus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  const keychain::Query item = deviceQuery(grant);
  const auto put = setupapp_test::RunProgram(
      testing_support::BuildDir() + "/testing/keychain-put/bin/keychain-put",
      {item.service, item.account, encodeClaudeCredential({p.access, p.refresh, *credentialDate(p.expiresAt), std::nullopt})},
      on_bus, dir_.string());
  ASSERT_EQ(put.status, 0) << put.err;

  std::map<std::string, std::string> bare = setupapp_test::ChildEnv((dir_ / "home").string());
  bare["PATH"] = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  bare["TMPDIR"] = (dir_ / "tmp").string();
  bare["CLAUDE_CODE_DISABLE_AUTO_MEMORY"] = "1";
  struct Case {
    const char* name;
    std::map<std::string, std::string> more;
    bool found;
  } cases[] = {
      {"only the four: the user's folder", {{"OLVENRAY_TEST_RUN_USER_DIR", users.string()}}, true},
      {"the session's runtime folder", {{"XDG_RUNTIME_DIR", runtime.string()}, {"OLVENRAY_TEST_RUN_USER_DIR", none.string()}},
       true},
      {"no bus in the user's folder", {{"OLVENRAY_TEST_RUN_USER_DIR", none.string()}}, false},
      {"no bus in the session's runtime folder",
       {{"XDG_RUNTIME_DIR", none.string()}, {"OLVENRAY_TEST_RUN_USER_DIR", users.string()}}, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = bare;
    for (const auto& [k, v] : c.more) env[k] = v;
    fs::create_directories(dir_ / "run");
    auto r = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {"--claude-key", grant}, env,
                                       (dir_ / "run").string());
    if (c.found) {
      ExpectToken(r, p.access, c.name);
    } else {
      ExpectFailure(r, "keychain_read_failed", c.name);
    }
    // Nothing of a guessed bus is left in the home folder.
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".cache")) << c.name;
  }
}

// Two tools ask at once for a token that is due: one renewal reaches the
// service, and both get its token.
TEST_F(HelperModesTest, TwoProcessesRenewOnce) {
  const std::string grant = newUUID();
  PutDevice(grant, service_.Issue(grant, false, std::chrono::seconds(30)));
  service_.SetRefreshDelay(std::chrono::milliseconds(1500));
  setupapp_test::Ran first, second;
  std::thread a([&] { first = Run("--claude-key", grant, "a"); });
  std::thread b([&] { second = Run("--claude-key", grant, "b"); });
  a.join();
  b.join();
  const std::string token = service_.Current(grant).access;
  ExpectToken(first, token, "first");
  ExpectToken(second, token, "second");
  EXPECT_EQ(service_.Renewals().size(), 1u);
  EXPECT_EQ(sim_.RequestsTo("/device-client/v1/refresh").size(), 1u);
  EXPECT_FALSE(StoredDevice(grant).renewalID);
}

// macOS raises a pipe write's SIGPIPE for the whole process, where any
// thread may take it. Sent so to a key mode that waits for the grant's lock,
// it ends nothing: the key is handed out once the holder lets go.
TEST_F(HelperModesTest, ABrokenPipeSignalEndsNoWaitingHelperMode) {
  const std::string grant = newUUID();
  const auto pair = service_.Issue(grant, false);
  PutDevice(grant, pair);
  std::optional<CredentialLock> held;
  held.emplace("device", grant, 10, credentialLockDirectory());
  const std::string lock = credentialLockDirectory() + "/device-" + grant + ".lock";
  // Signalled once the app itself has the lock file open, so it waits for
  // the lock. Until the exec, the forked child still holds this process's
  // descriptors, the held lock's among them.
  const fs::path program = fs::canonical(setupapp_test::BundledSetup());
  const auto waiting = [&lock, &program](pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (fs::read_symlink(proc + "/exe", ec) != program) return false;
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == lock) return true;
    }
    return false;
  };
  fs::create_directories(dir_ / "signalled");
  auto r = setupapp_test::RunProgramSignalled(program.string(), {"--claude-key", grant}, env_,
                                              (dir_ / "signalled").string(), waiting, SIGPIPE, [&] { held.reset(); });
  ExpectToken(r, pair.access, "signalled while waiting for the lock");
}

// A tool is killed while its renewal is under way: the id it stored is
// sent again by the next call, which gets the same renewal.
TEST_F(HelperModesTest, InterruptedRenewalIsRepeatedWithItsId) {
  const std::string grant = newUUID();
  auto old_pair = service_.Issue(grant, false, std::chrono::seconds(10));
  PutDevice(grant, old_pair);
  // Killed once the service has its renewal, which it holds unanswered.
  service_.SetRefreshDelay(std::chrono::seconds(120));
  auto killed = Run("--claude-key", grant, "killed", std::chrono::seconds(120),
                    [&] { return !sim_.RequestsTo("/device-client/v1/refresh").empty(); });
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(killed.out, "");
  auto pending = StoredDevice(grant);
  ASSERT_TRUE(pending.renewalID);
  EXPECT_EQ(pending.accessToken, old_pair.access);

  service_.SetRefreshDelay(std::chrono::milliseconds(0));
  auto again = Run("--claude-key", grant, "again");
  ExpectToken(again, service_.Current(grant).access, "again");
  setupapp_test::ExpectRepeatedOnce(service_.Renewals(), *pending.renewalID);
  EXPECT_FALSE(StoredDevice(grant).renewalID);
}

}  // namespace
}  // namespace setupapp
