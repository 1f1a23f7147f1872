/*
 * Tests the file helpers of base/files.h: atomic, in-place, exclusive, whole and plain writes, a
 * bounded read that refuses links and other kinds of file, the removal of leftovers from atomic
 * writes, IsLink, MkdirAll, the file lock and the path texts. Each test works in a scratch
 * directory of its own under umask 022, so the modes it checks come out the same on every run. The
 * atomic-write tests run twice, with unnamed copies where the platform has them and with named
 * ones chosen through a test hook. Forked children that a file size limit kills in the middle of a
 * write play the writer cut short.
 */
#include "base/files.h"
#include "base/sys.h"

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>

#include "testing/scratch.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // The umask is set to 022 for predictable modes, and the earlier one is kept for TearDown to put
  // back.
  void SetUp() override { umask_ = ::umask(022); }
  void TearDown() override { ::umask(umask_); }
  // Keeps the permission bits together with setuid, setgid and sticky, dropping the file type
  // bits, so results compare with plain octal modes.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // scratch_ is declared before dir_ so it is built first: members are initialized in declaration
  // order, and dir_ reads scratch_.path().
  testing_support::ScratchDir scratch_{"olv-files"};
  std::string dir_ = scratch_.path();
  mode_t umask_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithNewModeAndLeavesNoTemporaries) {
  std::string p = dir_ + "/state.json";
  ASSERT_EQ(base::WriteFileInPlace(p, "old", 0644), nullptr);
  // The file is made 0644 first, so ending at 0600 shows that the atomic write sets the mode it is
  // given rather than keeping the old one.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(base::WriteFileAtomic(p, "new", 0600), nullptr);
  EXPECT_EQ(*base::ReadFile(p), "new");
  EXPECT_EQ(Mode(p), 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  // One entry only: the replaced file, with no temporary copy left beside it.
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, RegularFileReadIsBoundedAndNeverWaitsOnOtherKinds) {
  const std::string file = dir_ + "/f", link = dir_ + "/link", fifo = dir_ + "/fifo";
  // Five thousand bytes against a limit of 2049: a read that is allowed returns 2049 bytes, cut to
  // the limit rather than refused.
  ASSERT_EQ(base::WriteFileInPlace(file, std::string(5000, 'x'), 0600), nullptr);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool follow;
    std::optional<size_t> size;  // nothing: refused
    std::string error = "";
  } cases[] = {
      {file, false, 2049},
      {link, true, 2049},
      {link, false, std::nullopt, "open " + link + ": is a symbolic link"},
      {fifo, true, std::nullopt, "open " + fifo + ": not a regular file"},
      {dir_, true, std::nullopt, "open " + dir_ + ": not a regular file"},
      {"/dev/zero", true, std::nullopt, "open /dev/zero: not a regular file"},
      {dir_ + "/missing", true, std::nullopt, "open " + dir_ + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    // follow says whether a symbolic link at the path is followed. Opening a FIFO for reading with
    // no writer would block, so the fifo case also checks that the read refuses it without
    // hanging.
    auto r = base::ReadRegularFile(c.path, 2049, c.follow);
    // Each case gives either a size or an error text, never both; the other side compares as
    // nullopt or empty.
    EXPECT_EQ(r.ok() ? std::optional<size_t>(r->size()) : std::nullopt, c.size) << c.path << " " << c.follow;
    EXPECT_EQ(r.ok() ? "" : base::Text(r.error()), c.error) << c.path << " " << c.follow;
  }
}

// The names in a folder.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Temporary copies an atomic write of state.json leaves when it is killed
// before its rename, and names of that look that are not ours.
const std::set<std::string> kOurLeftovers = {".state.json.tmp-1", ".state.json.tmp-18446744073709551615"};
// Names that only look like ours: an empty or non-numeric suffix, an extra suffix, no leading dot,
// a minus sign, 21 digits where the largest 64-bit unsigned value in kOurLeftovers has 20, another
// file's name, and a longer base name.
const std::set<std::string> kForeign = {
    ".state.json.tmp-",          ".state.json.tmp-12x",   ".state.json.tmp-1.bak",
    "state.json.tmp-5",          ".state.json.tmp--5",    ".state.json.tmp-123456789012345678901",
    ".other.json.tmp-5",         ".state.jsonx.tmp-5",    "notes.txt",
};

// Both ways of writing: with an unnamed copy where the platform has one,
// and with a copy named from the start (the way elsewhere).
class AtomicWriteTest : public FilesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
#ifdef OLVENRAY_TEST_HOOKS
    // true makes every atomic write use a copy named from the start, even where unnamed files
    // exist.
    base::testhooks::SetNamedTemporariesOnly(GetParam());
#else
    // Without the hook the named instance cannot be chosen, so it is skipped and only the default
    // way runs.
    if (GetParam()) GTEST_SKIP() << "choosing the named way needs a test build";
#endif
    path_ = dir_ + "/state.json";
    // Every test starts with state.json holding "old", so a failed or cut write can be checked
    // against it.
    ASSERT_EQ(base::WriteFileAtomic(path_, "old", 0600), nullptr);
  }
  void TearDown() override {
#ifdef OLVENRAY_TEST_HOOKS
    base::testhooks::SetNamedTemporariesOnly(false);
#endif
    FilesTest::TearDown();
  }
  // The named way also applies when the platform has no unnamed files, even in the instance that
  // asked for the unnamed one.
  bool Named() const { return !base::sys::UnnamedFilesSupported() || GetParam(); }
  void WriteSecret(const std::string& name) {
    // All look-alikes get the same content and mode; the copy in target is read back later to show
    // that nothing wrote through a link.
    std::ofstream(dir_ + "/" + name) << R"({"device_id":"d","agent_token":"TOKEN"})";
    ::chmod((dir_ + "/" + name).c_str(), 0600);
  }
  // Leaves our leftovers and the foreign look-alikes, a folder and a link
  // of that look among them.
  void LeaveLeftovers() {
    for (const auto& n : kOurLeftovers) WriteSecret(n);
    for (const auto& n : kForeign) WriteSecret(n);
    // A folder and a symbolic link that bear our naming must survive: only leftovers of ours are
    // removed, and the link's target must not be touched through it.
    ASSERT_EQ(::mkdir((dir_ + "/.state.json.tmp-77").c_str(), 0700), 0);
    WriteSecret("target");
    ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (dir_ + "/.state.json.tmp-88").c_str()), 0);
  }
  std::set<std::string> AllButOurs() const {
    std::set<std::string> want = kForeign;
    // What must remain: the foreign names, the file itself, the folder and link of our naming, and
    // the link's target.
    want.insert({"state.json", ".state.json.tmp-77", ".state.json.tmp-88", "target"});
    return want;
  }
  std::string path_;
};

// The name generator gives the two instances the suffixes Named and Unnamed instead of parameter
// indices.
INSTANTIATE_TEST_SUITE_P(Ways, AtomicWriteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(AtomicWriteTest, TheNextWriteRemovesLeftoversOfOurNamingOnly) {
  LeaveLeftovers();
  ASSERT_EQ(base::WriteFileAtomic(path_, "new", 0600), nullptr);
  EXPECT_EQ(Entries(dir_), AllButOurs());
  EXPECT_EQ(*base::ReadFile(path_), "new");
  EXPECT_EQ(Mode(path_), 0600u);
  // The target keeps its content, so the link of our naming was neither followed nor written
  // through.
  EXPECT_EQ(*base::ReadFile(dir_ + "/target"), R"({"device_id":"d","agent_token":"TOKEN"})");
}

TEST_P(AtomicWriteTest, ReadersRemoveLeftoversOfOurNamingOnly) {
  LeaveLeftovers();
  base::RemoveAtomicWriteLeftovers(path_);
  EXPECT_EQ(Entries(dir_), AllButOurs());
  EXPECT_EQ(*base::ReadFile(path_), "old");
  // With no file yet, its leftovers go too.
  WriteSecret(".fresh.json.tmp-3");
  // Leftovers are cleared by name even though fresh.json itself does not exist yet.
  base::RemoveAtomicWriteLeftovers(dir_ + "/fresh.json");
  EXPECT_FALSE(fs::exists(dir_ + "/.fresh.json.tmp-3"));
}

TEST_P(AtomicWriteTest, ACopyItsWriterStillHoldsIsLeftAlone) {
  const std::string busy = dir_ + "/.state.json.tmp-555";
  WriteSecret(".state.json.tmp-555");
  int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An exclusive flock on the copy, as its writer would hold one; while it is held neither the
  // write nor the removal may delete the copy.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_EQ(base::WriteFileAtomic(path_, "new", 0600), nullptr);
  base::RemoveAtomicWriteLeftovers(path_);
  EXPECT_TRUE(fs::exists(busy));
  ::close(fd);
  // With the descriptor closed the lock is gone, and the same call now removes the copy.
  base::RemoveAtomicWriteLeftovers(path_);
  EXPECT_FALSE(fs::exists(busy));
}

TEST_P(AtomicWriteTest, AWriterCutShortLosesNothingAndLeavesNothingForLong) {
  // The file size limit kills the writer (SIGXFSZ) in the middle of writing
  // its copy, as a kill at that moment would.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A 16-byte file size limit: writing 4096 bytes goes past it, and SIGXFSZ ends the child in
    // the middle of its copy.
    struct rlimit lim {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)base::WriteFileAtomic(path_, std::string(4096, 't'), 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Anything but a SIGXFSZ death means the child was not cut short, and the checks below would
  // prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(*base::ReadFile(path_), "old");
  auto left = Entries(dir_);
  left.erase("state.json");
  // A named copy stays behind until the next removal; an unnamed one never had a name, so nothing
  // is left in the directory.
  if (Named()) {
    EXPECT_EQ(left.size(), 1u);  // the cut copy, until the next read or write
    base::RemoveAtomicWriteLeftovers(path_);
  } else {
    EXPECT_TRUE(left.empty()) << *left.begin();
  }
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"state.json"});
}

// Whole creation: exclusive like WriteFileExclusive, and a writer cut short
// leaves no partial file where the path is (a later reader would take it
// for the real content).
TEST_P(AtomicWriteTest, CreateWholeIsExclusiveAndNeverPartial) {
  const std::string key = dir_ + "/state.json.public-key";
  ::umask(077);
  ASSERT_EQ(base::CreateFileWhole(key, "KEY\n", 0640), nullptr);
  EXPECT_EQ(*base::ReadFile(key), "KEY\n");
  EXPECT_EQ(Mode(key), 0640u);
  auto again = base::CreateFileWhole(key, "OTHER\n", 0600);
  // The second creation fails with EEXIST and leaves the first content in place.
  EXPECT_EQ(base::ErrnoOf(again), EEXIST) << base::Text(again);
  EXPECT_EQ(*base::ReadFile(key), "KEY\n");
  // Only the two files: neither creation left a temporary copy.
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"state.json", "state.json.public-key"}));
  EXPECT_NE(base::CreateFileWhole(dir_ + "/missing/key", "K", 0600), nullptr);

  const std::string cut = dir_ + "/cut";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)base::CreateFileWhole(cut, std::string(4096, 'k'), 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  // The cut creation never put a file at its path.
  EXPECT_FALSE(fs::exists(cut));
  // The next creation clears a cut copy and succeeds.
  ASSERT_EQ(base::CreateFileWhole(cut, "whole", 0600), nullptr);
  EXPECT_EQ(*base::ReadFile(cut), "whole");
  // The later creation left no leftover beside the three files.
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"state.json", "state.json.public-key", "cut"}));
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsCleanly) {
  auto err = base::WriteFileAtomic(dir_ + "/missing/x", "data", 0600);
  ASSERT_NE(err, nullptr);
  // A missing directory is reported as not existing rather than as some other failure.
  EXPECT_TRUE(base::IsNotExist(err));
}

TEST_F(FilesTest, InPlaceKeepsExistingMode) {
  std::string p = dir_ + "/f";
  ASSERT_EQ(base::WriteFileInPlace(p, "longer text", 0600), nullptr);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // The shorter text replaces the longer with no tail left, and the 0640 set by chmod is kept
  // although 0600 is asked.
  ASSERT_EQ(base::WriteFileInPlace(p, "short", 0600), nullptr);
  EXPECT_EQ(*base::ReadFile(p), "short");
  EXPECT_EQ(Mode(p), 0640u);
}

TEST_F(FilesTest, PlainFileIsReadableByAllAndReplacesLongerText) {
  const std::string p = dir_ + "/check.txt";
  ASSERT_EQ(base::WritePlainFile(p, "a longer first text"), nullptr);
  // 0644 under the umask of 022 set in SetUp.
  EXPECT_EQ(Mode(p), 0644u);
  // The shorter "nonce" replaces the first text whole, with no tail of it left.
  ASSERT_EQ(base::WritePlainFile(p, "nonce"), nullptr);
  EXPECT_EQ(*base::ReadFile(p), "nonce");
  auto err = base::WritePlainFile(dir_ + "/missing/check.txt", "nonce");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::IsNotExist(err));
}

TEST_F(FilesTest, IsLinkSeesTheItemItselfNotWhatItPointsTo) {
  const std::string file = dir_ + "/file", folder = dir_ + "/folder";
  ASSERT_EQ(base::WriteFileInPlace(file, "x", 0600), nullptr);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(folder.c_str(), (dir_ + "/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool link;
  } cases[] = {
      {dir_ + "/to-file", true},
      {dir_ + "/to-folder", true},
      {dir_ + "/dangling", true},
      {dir_ + "/to-folder/", false},  // the folder it names, followed
      {file, false},
      {folder, false},
      {dir_ + "/gone", false},
      {file + "/below", false},  // not a folder: unreadable, so none
  };
  // IsLink looks at the item itself, so a dangling link counts and a path with a trailing slash,
  // which names the folder, does not.
  for (const Case& c : cases) EXPECT_EQ(base::IsLink(c.path), c.link) << c.path;
}

TEST_F(FilesTest, ExclusiveRefusesExisting) {
  std::string p = dir_ + "/once";
  ASSERT_EQ(base::WriteFileExclusive(p, "1", 0600), nullptr);
  auto err = base::WriteFileExclusive(p, "2", 0600);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  EXPECT_EQ(*base::ReadFile(p), "1");
}

TEST_F(FilesTest, ReadFileLimitAndMissing) {
  std::string p = dir_ + "/r";
  ASSERT_EQ(base::WriteFileInPlace(p, "0123456789", 0600), nullptr);
  // A limit of 4 returns the first four bytes; one above the size returns the whole file.
  EXPECT_EQ(*base::ReadFile(p, 4), "0123");
  EXPECT_EQ(*base::ReadFile(p, 100), "0123456789");
  auto missing = base::ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST_F(FilesTest, MkdirAllSetsModeOnNewDirectoriesOnly) {
  std::string existing = dir_ + "/a";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(base::MkdirAll(existing + "/b/c", 0700), nullptr);
  // The directory that already existed keeps its 0755; only the two it created get 0700.
  EXPECT_EQ(Mode(existing), 0755u);
  EXPECT_EQ(Mode(existing + "/b"), 0700u);
  EXPECT_EQ(Mode(existing + "/b/c"), 0700u);
  ASSERT_EQ(base::WriteFileInPlace(dir_ + "/file", "", 0600), nullptr);
  // A path that runs through a regular file cannot be made, so MkdirAll returns an error.
  EXPECT_NE(base::MkdirAll(dir_ + "/file/sub", 0700), nullptr);
}

TEST_F(FilesTest, LockIsExclusiveUntilReleased) {
  std::string p = dir_ + "/x.lock";
  auto first = base::FileLock::TryAcquire(p);
  ASSERT_TRUE(first.ok());
  auto second = base::FileLock::TryAcquire(p);
  // While the first holds the lock, a second attempt is refused with ErrLockHeld.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::ErrLockHeld));
  first->Release();
  EXPECT_TRUE(base::FileLock::TryAcquire(p).ok());
  // Release leaves the lock file in place; only the lock ends.
  EXPECT_TRUE(fs::exists(p));
  auto unopenable = base::FileLock::TryAcquire(dir_ + "/missing/x.lock");
  ASSERT_FALSE(unopenable.ok());
  // A lock file that cannot be opened gives ErrLockOpen, told apart from a lock held elsewhere.
  EXPECT_TRUE(base::Is(unopenable.error(), base::ErrLockOpen));
  EXPECT_FALSE(base::Is(unopenable.error(), base::ErrLockHeld));
}

TEST(Paths, CleanJoinDirBase) {
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"a/b/../c", "a/c"}, {"/../x", "/x"}, {"../../x", "../../x"},
      {"a//b/./c/", "a/b/c"}, {"/Users/me/Library/Application Support/", "/Users/me/Library/Application Support"},
  };
  // The cases cover an empty path becoming ".", ".." at the root staying at the root, leading ".."
  // on a relative path kept, doubled slashes, "." and a trailing slash dropped, and spaces kept.
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(base::Dirname("/a/b/state.json"), "/a/b");
  // A bare name has "." for its directory.
  EXPECT_EQ(base::Dirname("state.json"), ".");
  EXPECT_EQ(base::Basename("/a/b/state.json"), "state.json");
  // The slash at the end of the first part and the one joining them become one.
  EXPECT_EQ(base::JoinPath("/a/", "b/c"), "/a/b/c");
}

}  // namespace
