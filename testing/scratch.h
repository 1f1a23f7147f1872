#pragma once
// Scratch folders for tests, kept in the build tree (CTest's TEST_TMPDIR)
// rather than the machine's /tmp, so that a run leaves nothing behind
// elsewhere and two checkouts never meet.
#include <string>

namespace testing_support {

// The folder that holds the tests' scratch folders: TEST_TMPDIR when set
// (CTest sets it to the build tree's test-tmp), else BuildDir()/test-tmp.
// Made when missing.
std::string ScratchRoot();

// A new, empty, private (0700) folder of its own below ScratchRoot(), named
// `prefix` and a unique suffix; removed with everything in it, read-only
// entries too, when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "olv");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes path and everything below it, read-only entries too.
void RemoveScratch(const std::string& path);

}  // namespace testing_support
