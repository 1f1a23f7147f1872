/*
 * Helpers the artifact and installer tests use to build and inspect files: a scratch directory per
 * test, writing and reading files, manifest entries made from content, and checks on existence,
 * permission bits and directory listings. Setup failures abort the process. Failed reads and
 * digests instead return a marker string, so a comparison fails with a readable message.
 */
#pragma once
// Small helpers shared by the artifact and installer tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/model_manifest.h"
#include "base/crypto.h"
#include "base/files.h"
#include "testing/scratch.h"

namespace adapters_test {

// A fresh directory per test in the build tree, removed afterwards.
class TempDir : public testing_support::ScratchDir {
 public:
  TempDir() : ScratchDir("olv-artifacts") {}
};

// Parent directories are created first, so a test can write a nested path in one call; any write
// error aborts the whole test binary rather than let a test go on with a missing fixture.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (auto e = base::WriteFileInPlace(path, data, mode)) std::abort();
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  // A read error gives a marker text instead of an error, so an EXPECT_EQ against the expected
  // contents fails visibly.
  return r.ok() ? *r : std::string("<unreadable>");
}

inline adapters::ModelFile Entry(const std::string& path, const std::string& content) {
  // The entry pairs the path with the SHA-256 hex of the content and its size in bytes, which is
  // what a manifest declares for a file.
  return adapters::ModelFile{path, base::Sha256Hex(content), static_cast<int64_t>(content.size())};
}

inline std::string DigestOf(const adapters::ModelManifest& m) {
  auto d = m.Digest();
  return d.ok() ? *d : std::string("<invalid>");
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow symlinks, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Only the permission, setuid, setgid and sticky bits are kept; a missing path gives 0, which
  // cannot be told apart from mode 0.
  return st.st_mode & 07777;
}

// Entries of dir, names only, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable directory into an empty list instead of
  // an exception, and sorting makes comparisons independent of directory order.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace adapters_test
