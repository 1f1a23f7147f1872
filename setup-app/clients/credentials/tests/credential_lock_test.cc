/*
 * Tests withCredentialLock and credentialLockDirectory: the per-user lock folder, one lock file
 * per scope and grant with private modes, refusal of bad identities and of unsafe folders and
 * files, the timeout while another holder keeps the flock, and a wait that turns a window run
 * loop. The fixture points each lock at a fresh folder below a test directory and removes that
 * directory afterwards. Lock returns the failure, if any, and checks the action ran exactly when
 * no failure came back. A holder is simulated by opening the lock file separately and taking an
 * exclusive flock on that descriptor.
 */
#include "setup-app/clients/credentials/credential_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/window/scripted_backend.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/uuid.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;

using setupapp_test::Failure;
using setupapp_test::Fails;

// How many of this process's descriptors have the file open.
size_t OpenedHere(const std::string& path) {
  size_t n = 0;
  std::error_code ec;
  // Each entry of /proc/self/fd is a symlink to the file that descriptor has open, so comparing
  // against the canonical path counts this process's descriptors on it; an unreadable folder
  // leaves the count at zero.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == fs::weakly_canonical(path)) ++n;
  }
  return n;
}

const Failure kUnsafeDir{"Credential lock directory is unsafe.", "renewal_lock_unavailable"};
const Failure kUnsafeFile{"Credential lock is unsafe.", "renewal_lock_unavailable"};
const Failure kInvalidIdentity{"Invalid client identity.", "credential_invalid"};
const Failure kTimeout{"Another credential renewal is still running. Retry the request.", "renewal_lock_timeout"};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = setupapp_test::FreshTestDir("lock");
    dir_ = (parent_ / "olvenray-renewal").string();
  }
  void TearDown() override { fs::remove_all(parent_); }

  std::optional<Failure> Lock(const std::string& scope, const std::string& identity, double timeout = 1) {
    bool ran = false;
    auto f = Fails([&] { withCredentialLock(scope, identity, [&] { ran = true; }, timeout, dir_); });
    // A refused lock must never run the action, and a granted one must run it.
    EXPECT_EQ(ran, !f.has_value());
    return f;
  }

  fs::path parent_;
  std::string dir_;
};

TEST(CredentialLockDirectory, FixedPerUser) {
  // The folder depends only on the uid, so setting TMPDIR must not move it.
  EXPECT_EQ(credentialLockDirectory(), "/tmp/olvenray-renewal-" + std::to_string(getuid()));
  setenv("TMPDIR", "/somewhere/else", 1);
  EXPECT_EQ(credentialLockDirectory(), "/tmp/olvenray-renewal-" + std::to_string(getuid()));
  unsetenv("TMPDIR");
}

TEST_F(LockTest, CreatesAPrivateFolderAndOneFilePerScopeAndGrant) {
  const std::string grant = "5A4F2D8E-0B7C-4C1E-9A3D-2F6E8B1C7D90";
  EXPECT_EQ(Lock("device", grant), std::nullopt);
  EXPECT_EQ(Lock("team", grant), std::nullopt);
  // The grant's letter case does not matter: upper and lower forms share one file, so three locks
  // leave two files.
  EXPECT_EQ(Lock("device", lowerUUID(grant)), std::nullopt);
  struct stat st;
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    names.insert(e.path().filename().string());
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"device-5a4f2d8e-0b7c-4c1e-9a3d-2f6e8b1c7d90.lock",
                                          "team-5a4f2d8e-0b7c-4c1e-9a3d-2f6e8b1c7d90.lock"}));
  // The action's result and failure pass through, and the lock is free after.
  EXPECT_EQ(withCredentialLock("device", grant, [] { return 7; }, 1, dir_), 7);
  EXPECT_THROW(withCredentialLock("device", grant, []() -> int { throw ClaudeSetupFailure("inner", "x"); }, 1, dir_),
               ClaudeSetupFailure);
  // A zero timeout succeeds here only because every earlier call, including the throwing one,
  // released the lock.
  EXPECT_EQ(Lock("device", grant, 0), std::nullopt);
}

TEST_F(LockTest, RefusesIdentitiesBeforeTouchingFiles) {
  const std::string grant = newUUID();
  for (auto [scope, identity] : std::vector<std::pair<std::string, std::string>>{
           {"device", "not-a-uuid"},
           {"device", "../../etc/passwd"},
           {"device", grant + "x"},
           {"device", ""},
           {"Device", grant},
           {"pi", grant},
       }) {
    // Scopes match case-sensitively and only device and team are accepted; path-like, suffixed or
    // empty identities all get the same invalid-identity failure.
    EXPECT_EQ(Lock(scope, identity), kInvalidIdentity) << scope << " " << identity;
  }
  // No folder exists afterwards, so identities are checked before the folder is created.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(LockTest, RefusesUnsafeFoldersAndFiles) {
  const std::string grant = newUUID();
  const fs::path file = fs::path(dir_) / ("device-" + grant + ".lock");
  struct Case {
    std::string name;
    std::function<void()> make;
    Failure want;
  } cases[] = {
      {"folder mode 0755", [&] { fs::create_directory(dir_); fs::permissions(dir_, fs::perms(0755)); }, kUnsafeDir},
      {"folder mode 0701", [&] { fs::create_directory(dir_); fs::permissions(dir_, fs::perms(0701)); }, kUnsafeDir},
      {"folder of another user",
       [&] {
         fs::create_directory(dir_);
         fs::permissions(dir_, fs::perms(0700));
         // This case needs the privilege to give a folder to another user; without it the
         // assertion fails the test.
         ASSERT_EQ(::chown(dir_.c_str(), getuid() + 1, getgid()), 0);
       },
       kUnsafeDir},
      {"folder a link to a private folder",
       [&] {
         fs::create_directory(parent_ / "real");
         fs::permissions(parent_ / "real", fs::perms(0700));
         fs::create_directory_symlink(parent_ / "real", dir_);
       },
       kUnsafeDir},
      {"folder a file", [&] { std::ofstream(dir_) << "x"; }, kUnsafeDir},
      {"file with two links",
       [&] {
         fs::create_directory(dir_);
         fs::permissions(dir_, fs::perms(0700));
         std::ofstream(file).close();
         fs::permissions(file, fs::perms(0600));
         // A second hard link anywhere raises the link count to two, which the lock treats as
         // unsafe.
         fs::create_hard_link(file, parent_ / "second-name");
       },
       kUnsafeFile},
      {"file mode 0644",
       [&] {
         fs::create_directory(dir_);
         fs::permissions(dir_, fs::perms(0700));
         std::ofstream(file).close();
         fs::permissions(file, fs::perms(0644));
       },
       kUnsafeFile},
      {"file of another user",
       [&] {
         fs::create_directory(dir_);
         fs::permissions(dir_, fs::perms(0700));
         std::ofstream(file).close();
         fs::permissions(file, fs::perms(0600));
         ASSERT_EQ(::chown(file.c_str(), getuid() + 1, getgid()), 0);
       },
       kUnsafeFile},
      {"file a folder",
       [&] {
         fs::create_directory(dir_);
         fs::permissions(dir_, fs::perms(0700));
         // A folder or a symlink in place of the lock file gives the unavailable failure, not the
         // unsafe one.
         fs::create_directory(file);
       },
       Failure{"Credential lock is unavailable.", "renewal_lock_unavailable"}},
      {"file a link",
       [&] {
         fs::create_directory(dir_);
         fs::permissions(dir_, fs::perms(0700));
         std::ofstream(parent_ / "target").close();
         fs::permissions(parent_ / "target", fs::perms(0600));
         fs::create_symlink(parent_ / "target", file);
       },
       Failure{"Credential lock is unavailable.", "renewal_lock_unavailable"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(parent_);
    fs::create_directories(parent_);
    c.make();
    EXPECT_EQ(Lock("device", grant), c.want) << c.name;
  }
  // A folder that cannot be made at all.
  dir_ = "/proc/olvenray-renewal";
  EXPECT_EQ(Lock("device", grant), Failure({"Could not coordinate credential renewal.", "renewal_lock_unavailable"}));
}

TEST_F(LockTest, WaitsForTheHolderThenTimesOut) {
  const std::string grant = newUUID();
  ASSERT_EQ(Lock("device", grant), std::nullopt);
  // Another holder: an open file description of its own, as another
  // process would have.
  const std::string path = dir_ + "/device-" + grant + ".lock";
  // A second open() gives a separate open file description, and flock locks belong to
  // descriptions, so this one conflicts with the lock's own open even inside one process.
  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lock("device", grant, 0.3), kTimeout);
  auto waited = std::chrono::steady_clock::now() - start;
  // The call must wait out its full timeout before giving up.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Other grants and the other scope are not held.
  EXPECT_EQ(Lock("team", grant, 0), std::nullopt);
  EXPECT_EQ(Lock("device", newUUID(), 0), std::nullopt);

  // Released while waiting: the waiter goes on. The holder lets go once the
  // waiter has opened the lock file, not after a guessed pause.
  std::atomic<bool> returned{false};
  // The releasing thread waits until this process has two descriptors on the file, the holder's
  // and the waiter's. It also gives up once the Lock call has returned, so the join cannot hang.
  std::thread release([&] {
    while (OpenedHere(path) < 2 && !returned) std::this_thread::yield();
    ::flock(other, LOCK_UN);
  });
  EXPECT_EQ(Lock("device", grant, 120), std::nullopt);
  returned = true;
  release.join();
  ::close(other);
  EXPECT_TRUE(fs::exists(path));  // lock files stay
}

// A wait on the main thread of the windowed app keeps its run loop turning:
// work posted to the window meanwhile runs (here, the holder letting go).
TEST_F(LockTest, MainThreadWaitTurnsTheRunLoop) {
  const std::string grant = newUUID();
  ASSERT_EQ(Lock("device", grant), std::nullopt);
  int other = ::open((dir_ + "/device-" + grant + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // The scripted backend gets no scripted events and serves only as a run loop for posted work;
  // the holder's unlock is posted to it.
  auto backend = std::make_shared<window::ScriptedBackend>(std::vector<nlohmann::json>{}, "");
  window::Install(backend);
  backend->Post([other] { ::flock(other, LOCK_UN); });
  // This succeeds only if the wait runs the posted unlock within five seconds.
  EXPECT_EQ(Lock("device", grant, 5), std::nullopt);
  window::Install(nullptr);
  ::close(other);
}

}  // namespace
}  // namespace setupapp
