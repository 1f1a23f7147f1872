#include "testing/testing.h"

#include <cstdlib>

namespace testing_support {
std::string BuildDir() {
  const char* d = std::getenv("OLVENRAY_BUILD_DIR");
  return d ? d : OLVENRAY_BUILD_DIR_DEFAULT;
}
std::string SourceDir() {
  const char* d = std::getenv("OLVENRAY_SOURCE_DIR");
  return d ? d : OLVENRAY_SOURCE_DIR_DEFAULT;
}
}  // namespace testing_support
