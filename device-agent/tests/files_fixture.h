#pragma once
// A private temporary folder per test and small file helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/scratch.h"

namespace deviceagent_test {

// A fresh private folder in the build tree, removed afterwards.
class TempDir : public testing_support::ScratchDir {
 public:
  TempDir() : ScratchDir("olv-agent") {}
};

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string("<unreadable>");
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (base::WriteFileInPlace(path, data, mode)) std::abort();
  ::chmod(path.c_str(), mode);
}

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace deviceagent_test
