#include "adapters/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "adapters/tests/artifact_test_util.h"
#include "base/files.h"

namespace {

namespace fs = std::filesystem;
using adapters::ReadRuntimeOwnership;
using adapters::RuntimeOwnership;
using adapters_test::TempDir;

const std::string kPlan(64, 'a');
const std::string kInstance(64, '0');

std::string Record(const std::string& device, const std::string& state, const std::string& pid,
                   const std::string& plan = kPlan) {
  return R"({"Device":")" + device + R"(","Plan":")" + plan + R"(","Instance":")" + kInstance + R"(","State":")" +
         state + R"(","PID":)" + pid + "}";
}

const std::string kUnavailable = "private ownership evidence unavailable";
const std::string kReview = "runtime ownership requires review";

// Hand-made record files: how each one is read back.
TEST(RuntimeOwnershipReader, HandMadeFiles) {
  TempDir dir;
  const std::string valid = Record("device-1", "running", "4242");
  std::string padded_1024 = valid + std::string(1024 - valid.size(), ' ');
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;  // the record written back, or the error text
  } cases[] = {
      {"running", [&](auto& p) { adapters_test::WriteFile(p, valid); }, valid},
      {"trailing newline", [&](auto& p) { adapters_test::WriteFile(p, valid + "\n"); }, valid},
      {"white space around", [&](auto& p) { adapters_test::WriteFile(p, " \n" + valid + "\t\n"); }, valid},
      {"exactly 1024 bytes", [&](auto& p) { adapters_test::WriteFile(p, padded_1024); }, valid},
      {"starting with PID 0",
       [&](auto& p) { adapters_test::WriteFile(p, Record("device-1", "starting", "0")); },
       Record("device-1", "starting", "0")},
      {"stopped", [&](auto& p) { adapters_test::WriteFile(p, Record("d", "stopped", "7")); }, Record("d", "stopped", "7")},
      {"device of 128 bytes",
       [&](auto& p) { adapters_test::WriteFile(p, Record(std::string(128, 'd'), "running", "1")); },
       Record(std::string(128, 'd'), "running", "1")},
      // Not a private regular file of at most 1024 bytes.
      {"mode 0644", [&](auto& p) { adapters_test::WriteFile(p, valid, 0644); }, kUnavailable},
      {"mode 0400", [&](auto& p) { adapters_test::WriteFile(p, valid, 0400); }, kUnavailable},
      {"mode 0700", [&](auto& p) { adapters_test::WriteFile(p, valid, 0700); }, kUnavailable},
      {"1025 bytes", [&](auto& p) { adapters_test::WriteFile(p, padded_1024 + " "); }, kUnavailable},
      {"symbolic link to a valid record",
       [&](auto& p) {
         adapters_test::WriteFile(p + ".target", valid);
         fs::create_symlink(p + ".target", p);
       },
       kUnavailable},
      {"directory",
       [&](auto& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0600);
       },
       kUnavailable},
      {"FIFO", [&](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kUnavailable},
      // Not exactly one valid record.
      {"empty", [&](auto& p) { adapters_test::WriteFile(p, ""); }, kReview},
      {"not JSON", [&](auto& p) { adapters_test::WriteFile(p, "running 4242"); }, kReview},
      {"array", [&](auto& p) { adapters_test::WriteFile(p, "[" + valid + "]"); }, kReview},
      {"extra key",
       [&](auto& p) { adapters_test::WriteFile(p, valid.substr(0, valid.size() - 1) + R"(,"Note":"x"})"); },
       kReview},
      {"key in other case",
       [&](auto& p) { adapters_test::WriteFile(p, R"({"device":"d","Device":"d")" + valid.substr(18)); },
       kReview},
      {"two objects", [&](auto& p) { adapters_test::WriteFile(p, valid + valid); }, kReview},
      {"trailing text", [&](auto& p) { adapters_test::WriteFile(p, valid + "\nx"); }, kReview},
      {"upper-case plan",
       [&](auto& p) { adapters_test::WriteFile(p, Record("d", "running", "1", std::string(64, 'A'))); },
       kReview},
      {"short plan",
       [&](auto& p) { adapters_test::WriteFile(p, Record("d", "running", "1", std::string(63, 'a'))); },
       kReview},
      {"other state", [&](auto& p) { adapters_test::WriteFile(p, Record("d", "exited", "1")); }, kReview},
      {"empty state", [&](auto& p) { adapters_test::WriteFile(p, Record("d", "", "1")); }, kReview},
      {"PID -1", [&](auto& p) { adapters_test::WriteFile(p, Record("d", "running", "-1")); }, kReview},
      {"PID 1.5", [&](auto& p) { adapters_test::WriteFile(p, Record("d", "running", "1.5")); }, kReview},
      {"PID as text", [&](auto& p) { adapters_test::WriteFile(p, Record("d", "running", "\"1\"")); }, kReview},
      {"empty device", [&](auto& p) { adapters_test::WriteFile(p, Record("", "running", "1")); }, kReview},
      {"device of 129 bytes",
       [&](auto& p) { adapters_test::WriteFile(p, Record(std::string(129, 'd'), "running", "1")); },
       kReview},
      {"device missing",
       [&](auto& p) { adapters_test::WriteFile(p, "{" + valid.substr(valid.find("\"Plan\""))); },
       kReview},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("owner-" + std::to_string(n++) + ".json");
    c.make(path);
    auto r = ReadRuntimeOwnership(path);
    std::string got = r.ok() ? base::json::Write(adapters::encodeRuntimeOwnership(*r)).value() : base::Text(r.error());
    EXPECT_EQ(got, c.want);
  }
}

TEST(RuntimeOwnershipReader, MissingFileKeepsTheSystemError) {
  TempDir dir;
  auto r = ReadRuntimeOwnership(dir / "none.json");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::IsNotExist(r.error()));
  EXPECT_EQ(base::Text(r.error()), "lstat " + (dir / "none.json") + ": No such file or directory");
}

// Whatever takes the record's place between the status check and the open,
// the reader notices (and a FIFO there does not hold it).
TEST(RuntimeOwnershipReader, ReplacedBetweenCheckAndOpen) {
  TempDir dir;
  const std::string path = dir / "owner.json";
  const std::string valid = Record("device-1", "running", "4242");
  struct Case {
    std::string name;
    std::function<void()> replace;
  } cases[] = {
      {"another valid record", [&] {
         adapters_test::WriteFile(dir / "other", valid);
         fs::rename(dir / "other", path);
       }},
      // The old record is kept aside, so its inode is not handed out again.
      {"a FIFO", [&] {
         fs::rename(path, dir / "old-1");
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"a link to a valid record", [&] {
         adapters_test::WriteFile(dir / "target", valid);
         fs::rename(path, dir / "old-2");
         fs::create_symlink(dir / "target", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    adapters_test::WriteFile(path, valid);
    auto r = adapters::readRuntimeOwnership(path, c.replace);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::Text(r.error()), "ownership evidence changed");
  }
}

class RuntimeOwnershipWriter : public ::testing::Test {
 protected:
  // A umask that would take the owner's write bit: the record is still 0600.
  void SetUp() override { old_umask_ = ::umask(0277); }
  void TearDown() override { ::umask(old_umask_); }
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t old_umask_ = 0;
};

TEST_F(RuntimeOwnershipWriter, CreateOnceThenReplaceInOneStep) {
  TempDir dir;
  const std::string path = dir / "owner.json";
  RuntimeOwnership r{"dev<&>", kPlan, kInstance, "starting", 0};
  ASSERT_EQ(adapters::writeRuntimeOwnership(path, true, r), nullptr);
  EXPECT_EQ(adapters_test::ReadAll(path),
            R"({"Device":"dev\u003c\u0026\u003e","Plan":")" + kPlan + R"(","Instance":")" + kInstance +
                R"(","State":"starting","PID":0})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second create never overwrites.
  RuntimeOwnership other = r;
  other.Device = "intruder";
  auto err = adapters::writeRuntimeOwnership(path, true, other);
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  EXPECT_EQ(ReadRuntimeOwnership(path)->Device, "dev<&>");

  r.State = "running";
  r.PID = 4242;
  ASSERT_EQ(adapters::writeRuntimeOwnership(path, false, r), nullptr);
  auto back = ReadRuntimeOwnership(path);
  ASSERT_TRUE(back.ok()) << base::Text(back.error());
  EXPECT_EQ(back->State, "running");
  EXPECT_EQ(back->PID, 4242);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"owner.json"});
}

TEST_F(RuntimeOwnershipWriter, FailedReplaceLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir / "owner.json";
  fs::create_directory(path);  // rename cannot put a file over it
  adapters_test::WriteFile(path + "/keep", "x");
  RuntimeOwnership r{"d", kPlan, kInstance, "stopped", 1};
  auto err = adapters::writeRuntimeOwnership(path, false, r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"owner.json"});
  // Create mode on a missing directory fails without leaving anything.
  EXPECT_TRUE(base::IsNotExist(adapters::writeRuntimeOwnership(dir / "missing/owner.json", true, r)));
}

}  // namespace
