/*
 * Picks one root for tests' scratch folders, gives each ScratchDir a unique mkdtemp folder below
 * it, and deletes that folder's tree when the ScratchDir goes, first making non-link entries
 * writable so read-only content cannot block remove_all.
 */
#include "testing/scratch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testing/testing.h"

namespace testing_support {

std::string ScratchRoot() {
  const char* set = std::getenv("TEST_TMPDIR");
  std::string root = set != nullptr && *set != '\0' ? set : BuildDir() + "/test-tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  return root;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = ScratchRoot() + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("scratch folder " + tmpl).c_str());
    // A test cannot run without its folder, so failure ends the process.
    std::abort();
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() { RemoveScratch(path_); }

void RemoveScratch(const std::string& path) {
  std::error_code ec;
  // Read-only files and folders must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  std::filesystem::remove_all(path, ec);
}

}  // namespace testing_support
