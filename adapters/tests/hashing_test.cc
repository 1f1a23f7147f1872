// The hash-while-writing and hash-while-reading pipelines: order and content
// survive the buffers wrapping around, and failures end them without a hang.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "adapters/hashing_writer.h"
#include "adapters/model_manifest.h"
#include "adapters/tests/artifact_test_util.h"
#include "base/fd.h"

namespace adapters {
namespace {

using adapters_test::TempDir;

// Many buffers' worth of bytes, so the pipelines wrap around more than once.
std::string Pattern(size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(HashingWriter, WritesAndHashesEveryByteInOrderFromTheOffset) {
  const std::string data = Pattern((17 << 20) + 12345);
  struct Case {
    const char* name;
    std::string prefix;  // already on disk and in the hash (a resume)
    HashingWriter::Cache cache;
  } cases[] = {
      {"fresh, cached", "", HashingWriter::Cache::kKeep},
      {"fresh, bypassing the cache", "", HashingWriter::Cache::kBypass},
      {"resumed off the block size, cached", "kept prefix", HashingWriter::Cache::kKeep},
      {"resumed off the block size, bypassing", "kept prefix", HashingWriter::Cache::kBypass},
      {"resumed on a block, bypassing", std::string(8192, 'p'), HashingWriter::Cache::kBypass},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "partial";
    ASSERT_EQ(base::WriteFileAtomic(path, c.prefix, 0600), nullptr);
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);

    base::Sha256 hasher;
    hasher.Update(c.prefix);
    HashingWriter w(fd.get(), path, static_cast<int64_t>(c.prefix.size()), &hasher, c.cache);
    // Pieces of uneven sizes, smaller and larger than one buffer.
    const size_t pieces[] = {1, 16383, 1 << 20, 3 << 20, 777, (1 << 20) - 1};
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
      ASSERT_EQ(w.Write(data.data() + at, n), nullptr) << c.name;
      at += n;
    }
    ASSERT_EQ(w.Finish(), nullptr) << c.name;
    EXPECT_EQ(w.written(), static_cast<int64_t>(data.size())) << c.name;
    EXPECT_EQ(hasher.HexDigest(), base::Sha256Hex(c.prefix + data)) << c.name;
    EXPECT_TRUE(*base::ReadFile(path) == c.prefix + data) << c.name;
#ifdef O_DIRECT
    // The descriptor is handed back as it came.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_DIRECT, 0) << c.name;
#endif
  }
}

TEST(HashingWriter, AFailedWriteStopsTheTransfer) {
  // Every write to the full device fails, as on a full disk.
  base::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  base::Sha256 hasher;
  HashingWriter w(fd.get(), "model.gguf.partial", 0, &hasher);
  const std::string data = Pattern(1 << 20);
  base::Error err;
  // The failure reaches the writer's caller; without it this would stall
  // once every buffer is taken.
  for (int i = 0; i < 64 && !err; ++i) err = w.Write(data.data(), data.size());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::Text(err), "write model.gguf.partial: No space left on device");
  EXPECT_EQ(base::ErrnoOf(err), ENOSPC);
  EXPECT_EQ(w.Finish(), err);
  EXPECT_EQ(w.written(), 0);
}

TEST(HashInto, CountsAndDigestsUpToTheLimit) {
  TempDir dir;
  const std::string path = dir / "model.gguf";
  const std::string data = Pattern((35 << 20) + 3);
  ASSERT_EQ(base::WriteFileAtomic(path, data, 0600), nullptr);
  struct Case {
    int64_t skip, limit;
    bool drop_cache;
  } cases[] = {
      {0, static_cast<int64_t>(data.size()) + 1, true},  // the whole file, one more byte asked
      {0, static_cast<int64_t>(data.size()), false},
      {0, 5 << 20, false},                                // a prefix
      {0, (5 << 20) + 77, true},                          // a prefix off the block size
      {1 << 20, 0, false},                                // nothing
      {(4 << 20) + 1, 1 << 30, true},                     // from the file's position
  };
  for (const Case& c : cases) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // A verification read bypasses the cache, from any position.
    if (c.drop_cache) {
      ASSERT_EQ(configureVerificationRead(fd.get()), nullptr);
    }
    ASSERT_EQ(::lseek(fd.get(), c.skip, SEEK_SET), c.skip);
    const std::string want =
        data.substr(static_cast<size_t>(c.skip), static_cast<size_t>(std::min<int64_t>(c.limit, 1 << 30)));
    auto got = hashFile(fd.get(), path, c.limit, c.drop_cache);
    ASSERT_TRUE(got.ok()) << base::Text(got.error());
    EXPECT_EQ(got->count, static_cast<int64_t>(want.size())) << c.skip << " " << c.limit;
    EXPECT_EQ(got->hex, base::Sha256Hex(want)) << c.skip << " " << c.limit;
  }
}

TEST(HashInto, AReadErrorIsReturned) {
  TempDir dir;
  base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  base::Sha256 hasher;
  auto got = hashInto(fd.get(), dir.path(), 100, false, hasher);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::ErrnoOf(got.error()), EISDIR);
}

}  // namespace
}  // namespace adapters
