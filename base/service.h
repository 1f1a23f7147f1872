#pragma once
// The service's production base URL (scheme and host), a build setting.
#include <string>

namespace base {
std::string ServiceBaseURL();
}  // namespace base
