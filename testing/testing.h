#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
namespace testing_support {
// Build and source folders of the running test binary (set by CTest).
std::string BuildDir();
std::string SourceDir();

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs body on a thread of its own whose stack is `bytes` large, and waits
// for it; what body throws is thrown here. Work that eats stack by the size
// of its input crashes on it long before the main thread's would.
void RunOnStack(size_t bytes, const std::function<void()>& body);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();
}  // namespace testing_support
