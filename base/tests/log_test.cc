/*
 * Checks the rotating log writer by its effects on disk, and the process-wide logger through a
 * sink that captures records. RotatingLogTest sets the umask to 022 for each test and restores it
 * afterwards. Each test gets a scratch directory held by the fixture and a log path under a logs
 * subdirectory that does not exist yet. LoggerTest swaps the default logger's sink for a
 * CaptureSink before each test and puts the standard-error sink back afterwards, so records never
 * cross from one test into another's sink.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/scratch.h"

namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// One mebibyte (1048576 bytes): the default size limit given by Make, and the exact size
// RotatesOnlyPastTheLimit fills the file to.
constexpr int64_t kMiB = 1048576;

class RotatingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the caller's umask so TearDown can restore it, and fixes this one so the 0750 and 0640
    // modes checked below do not depend on how the binary was started.
    umask_ = ::umask(022);
    // The logs directory is not created here, so each Make also goes through directory creation.
    path_ = dir_ + "/logs/agent.log";
  }
  void TearDown() override { ::umask(umask_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps only the permission and special bits, so the file-type bits in
    // st_mode do not spoil the comparisons.
    return st.st_mode & 07777;
  }
  static int64_t Size(const std::string& p) { return static_cast<int64_t>(fs::file_size(p)); }
  // Defaults to a 1 MiB limit with 7 backups. On failure it records the error text as a test
  // failure and returns null.
  std::shared_ptr<base::RotatingLogWriter> Make(int64_t max = kMiB, int backups = 7) {
    auto w = base::RotatingLogWriter::Create(path_, max, backups);
    EXPECT_TRUE(w.ok()) << base::Text(w.error());
    return w.ok() ? *w : nullptr;
  }
  testing_support::ScratchDir scratch_{"olv-log"};
  // dir_ is initialised from scratch_, which is declared just before it; declaration order makes
  // this valid.
  std::string dir_ = scratch_.path(), path_;
  mode_t umask_;
};

TEST_F(RotatingLogTest, RefusesInvalidConfiguration) {
  struct Case {
    std::string path;
    int64_t max;
    int backups;
  } cases[] = {{"", kMiB, 7}, {path_, 0, 7}, {path_, -1, 7}, {path_, kMiB, 0}, {path_, kMiB, -3}};
  for (const auto& c : cases) {
    auto w = base::RotatingLogWriter::Create(c.path, c.max, c.backups);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(base::Text(w.error()), "log rotation configuration is invalid");
  }
  // Validation comes before any directory is made, so an invalid configuration leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

// Every missing level of the path is created with mode 0750, and the log file with mode 0640,
// starting empty.
TEST_F(RotatingLogTest, CreatesMissingDirectoriesAndPrivateFile) {
  path_ = dir_ + "/a/b/c/agent.log";
  auto w = Make();
  EXPECT_EQ(Mode(dir_ + "/a"), 0750u);
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0750u);
  EXPECT_EQ(Mode(path_), 0640u);
  EXPECT_EQ(Size(path_), 0);
}

// A regular file inside the path makes directory creation fail, and a directory at the log path
// makes the open fail; each underlying error is prefixed with the step that failed.
TEST_F(RotatingLogTest, CreationErrorsAreWrapped) {
  ASSERT_EQ(base::WriteFileInPlace(dir_ + "/plain", "x", 0644), nullptr);
  auto w = base::RotatingLogWriter::Create(dir_ + "/plain/sub/agent.log", kMiB, 7);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(base::Text(w.error()), ::testing::StartsWith("create log directory: "));

  fs::create_directories(dir_ + "/isdir");
  w = base::RotatingLogWriter::Create(dir_ + "/isdir", kMiB, 7);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(base::Text(w.error()), ::testing::StartsWith("open agent log: "));
}

// An existing log is opened for appending: its content is kept and new records follow it.
TEST_F(RotatingLogTest, AppendsToExistingFileWithoutTruncating) {
  fs::create_directories(dir_ + "/logs");
  ASSERT_EQ(base::WriteFileInPlace(path_, "old\n", 0640), nullptr);
  auto w = Make();
  ASSERT_EQ(w->Write("new\n"), nullptr);
  EXPECT_EQ(*base::ReadFile(path_), "old\nnew\n");
}

// The limit is inclusive. kMiB-10 plus 10 bytes gives exactly 1048576, which stays; one more byte
// would give 1048577, so the writer first moves the full file to .1 and then writes the byte into
// a new file.
TEST_F(RotatingLogTest, RotatesOnlyPastTheLimit) {
  auto w = Make();
  ASSERT_EQ(w->Write(std::string(kMiB - 10, 'a')), nullptr);
  ASSERT_EQ(w->Write(std::string(10, 'b')), nullptr);  // exactly 1048576: stays
  EXPECT_EQ(Size(path_), kMiB);
  EXPECT_FALSE(fs::exists(path_ + ".1"));

  ASSERT_EQ(w->Write("c"), nullptr);  // one byte more: rotates first
  EXPECT_EQ(Size(path_ + ".1"), kMiB);
  EXPECT_EQ(*base::ReadFile(path_), "c");
  // The new file gets the same mode as the first one.
  EXPECT_EQ(Mode(path_), 0640u);
}

TEST_F(RotatingLogTest, NineRotationsKeepSevenNewestBackups) {
  // With a 100-byte limit, every 60-byte write after the first would reach 120 bytes, so each one
  // rotates. Ten writes give nine rotations: record 9 stays live, records 8 down to 2 sit in .1 to
  // .7, and records 1 and 0 are dropped.
  auto w = Make(100, 7);
  for (int i = 0; i <= 9; ++i) ASSERT_EQ(w->Write(std::string(60, static_cast<char>('0' + i))), nullptr);
  // Ten records of 60 bytes in 100-byte files: nine rotations.
  EXPECT_EQ(*base::ReadFile(path_), std::string(60, '9'));
  for (int n = 1; n <= 7; ++n) {
    ASSERT_TRUE(fs::exists(path_ + "." + std::to_string(n))) << n;
    EXPECT_EQ(*base::ReadFile(path_ + "." + std::to_string(n)), std::string(60, static_cast<char>('9' - n)));
  }
  EXPECT_FALSE(fs::exists(path_ + ".8"));
  EXPECT_FALSE(fs::exists(path_ + ".9"));
}

// With a 10-byte limit, "abc" fits. 3+25 exceeds the limit, so the writer rotates and writes the
// 25-byte record whole into the new file, although it alone is over the limit. The next record
// rotates again and pushes "abc" to .2.
TEST_F(RotatingLogTest, OversizedRecordSitsAloneInItsFile) {
  auto w = Make(10, 2);
  ASSERT_EQ(w->Write("abc"), nullptr);
  ASSERT_EQ(w->Write(std::string(25, 'x')), nullptr);
  ASSERT_EQ(w->Write(std::string(25, 'y')), nullptr);
  EXPECT_EQ(*base::ReadFile(path_), std::string(25, 'y'));
  EXPECT_EQ(*base::ReadFile(path_ + ".1"), std::string(25, 'x'));
  EXPECT_EQ(*base::ReadFile(path_ + ".2"), "abc");
}

TEST_F(RotatingLogTest, FailedRotationLosesNoRecord) {
  auto w = Make(10, 2);
  // A non-empty directory where the oldest backup goes: deleting it fails,
  // so every rotation fails.
  fs::create_directories(path_ + ".2/keep");
  // "first\n" (6 bytes) fits. Each later record would pass 10 bytes, so each one attempts a
  // rotation that fails; the record still goes to the live file, which grows past the limit.
  ASSERT_EQ(w->Write("first\n"), nullptr);
  for (const char* rec : {"second\n", "third\n", "fourth\n"}) ASSERT_EQ(w->Write(rec), nullptr);
  EXPECT_EQ(*base::ReadFile(path_), "first\nsecond\nthird\nfourth\n");
  // Nothing was moved into .1, so a failed rotation leaves the live file where it is.
  EXPECT_FALSE(fs::exists(path_ + ".1"));

  // Once the obstacle is gone, rotation works again.
  fs::remove_all(path_ + ".2");
  // The first rotation that succeeds moves the whole oversized file to .1.
  ASSERT_EQ(w->Write("fifth\n"), nullptr);
  EXPECT_EQ(*base::ReadFile(path_), "fifth\n");
  EXPECT_EQ(*base::ReadFile(path_ + ".1"), "first\nsecond\nthird\nfourth\n");
}

// When the file cannot be reopened after a failed rotation, records go to
// standard error, and the file is tried again on every later record.
TEST_F(RotatingLogTest, UnreopenableFileFallsBackToStandardError) {
  const std::string err_path = dir_ + "/stderr.txt";
  // The limit of 10 bytes and a single backup mean the second record forces a rotation.
  auto w = Make(10, 1);
  ASSERT_EQ(w->Write("one\n"), nullptr);
  // With its directory gone the file cannot be created again.
  fs::remove_all(dir_ + "/logs");

  // Descriptor 2 is pointed at a file only for the four writes and restored before the checks, so
  // the file holds nothing but what the writer sent there.
  int saved = ::dup(2);
  int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errfd, 0);
  ::dup2(errfd, 2);
  ::close(errfd);
  // Each write reports success, even when its record went to standard error instead of the file.
  base::Error two = w->Write("two: rotation fails, reopen fails\n");
  base::Error three = w->Write("three: still no file\n");
  fs::create_directories(dir_ + "/logs");
  // With the directory back, this record reopens the file and is the only thing in it.
  base::Error four = w->Write("four: reopened\n");
  ::dup2(saved, 2);
  ::close(saved);

  EXPECT_EQ(two, nullptr);
  EXPECT_EQ(three, nullptr);
  EXPECT_EQ(four, nullptr);
  EXPECT_EQ(*base::ReadFile(err_path), "two: rotation fails, reopen fails\nthree: still no file\n");
  EXPECT_EQ(*base::ReadFile(path_), "four: reopened\n");
}

// Close may be called twice without error. After it, Write returns an error and appends nothing.
TEST_F(RotatingLogTest, WritesAfterCloseFail) {
  auto w = Make();
  ASSERT_EQ(w->Write("a\n"), nullptr);
  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_NE(w->Write("b\n"), nullptr);
  EXPECT_EQ(*base::ReadFile(path_), "a\n");
}

// Records whole records and notices two writes at once.
class CaptureSink : public base::LogSink {
 public:
  // busy_ is held true for the whole call, so finding it already set means another Write is still
  // inside, which is recorded as overlap. The yield widens that window. The mutex guards only the
  // vector, so it cannot hide an overlap.
  base::Error Write(std::string_view record) override {
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.emplace_back(record);
    }
    busy_ = false;
    return nullptr;
  }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Set once any two Write calls were seen overlapping; never cleared.
  std::atomic<bool> overlapped_{false};

 private:
  std::atomic<bool> busy_{false};
  std::mutex mu_;
  std::vector<std::string> records_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { base::Logger::Default().SetSink(sink_); }
  void TearDown() override { base::Logger::Default().SetSink(base::StderrSink()); }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Each call gives one record: a "YYYY/MM/DD HH:MM:SS " stamp, then the text, then exactly one
// newline. A missing newline is added, an existing one is not doubled, and an empty message still
// makes a line.
TEST_F(LoggerTest, OneDatedLinePerRecord) {
  base::LogPrint("hello");
  base::LogPrint("already ended\n");
  base::LogPrint("");
  auto recs = sink_->records();
  ASSERT_EQ(recs.size(), 3u);
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(recs[0], MatchesRegex(stamp + "hello\n"));
  EXPECT_THAT(recs[1], MatchesRegex(stamp + "already ended\n"));
  EXPECT_THAT(recs[2], MatchesRegex(stamp + "\n"));
}

// 8 threads times 200 records gives 1600. The logger must pass each record whole and call the sink
// one call at a time, which CaptureSink's overlap flag would reveal.
TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) base::LogPrint("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sink_->overlapped_);
  EXPECT_EQ(sink_->records().size(), 1600u);
}

// No sink is swapped in here. The regex is matched against the child's standard error, so the
// dated record must appear there, followed by exit status 1.
TEST(LoggerDeathTest, FatalWritesRecordAndExitsOne) {
  EXPECT_EXIT(base::LogFatal("could not go on"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} could not go on\n$");
}

}  // namespace
