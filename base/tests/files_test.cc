#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/olv-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    fs::remove_all(dir_);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t umask_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithNewModeAndLeavesNoTemporaries) {
  std::string p = dir_ + "/state.json";
  ASSERT_EQ(base::WriteFileInPlace(p, "old", 0644), nullptr);
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(base::WriteFileAtomic(p, "new", 0600), nullptr);
  EXPECT_EQ(*base::ReadFile(p), "new");
  EXPECT_EQ(Mode(p), 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsCleanly) {
  auto err = base::WriteFileAtomic(dir_ + "/missing/x", "data", 0600);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::IsNotExist(err));
}

TEST_F(FilesTest, InPlaceKeepsExistingMode) {
  std::string p = dir_ + "/f";
  ASSERT_EQ(base::WriteFileInPlace(p, "longer text", 0600), nullptr);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_EQ(base::WriteFileInPlace(p, "short", 0600), nullptr);
  EXPECT_EQ(*base::ReadFile(p), "short");
  EXPECT_EQ(Mode(p), 0640u);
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
  EXPECT_EQ(Mode(existing), 0755u);
  EXPECT_EQ(Mode(existing + "/b"), 0700u);
  EXPECT_EQ(Mode(existing + "/b/c"), 0700u);
  ASSERT_EQ(base::WriteFileInPlace(dir_ + "/file", "", 0600), nullptr);
  EXPECT_NE(base::MkdirAll(dir_ + "/file/sub", 0700), nullptr);
}

TEST_F(FilesTest, LockIsExclusiveUntilReleased) {
  std::string p = dir_ + "/x.lock";
  auto first = base::FileLock::TryAcquire(p);
  ASSERT_TRUE(first.ok());
  auto second = base::FileLock::TryAcquire(p);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::ErrLockHeld));
  first->Release();
  EXPECT_TRUE(base::FileLock::TryAcquire(p).ok());
  EXPECT_TRUE(fs::exists(p));
  auto unopenable = base::FileLock::TryAcquire(dir_ + "/missing/x.lock");
  ASSERT_FALSE(unopenable.ok());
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
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(base::Dirname("/a/b/state.json"), "/a/b");
  EXPECT_EQ(base::Dirname("state.json"), ".");
  EXPECT_EQ(base::Basename("/a/b/state.json"), "state.json");
  EXPECT_EQ(base::JoinPath("/a/", "b/c"), "/a/b/c");
}

}  // namespace
