#pragma once
#include <string>
namespace testing_support {
// Build and source folders of the running test binary (set by CTest).
std::string BuildDir();
std::string SourceDir();
}  // namespace testing_support
