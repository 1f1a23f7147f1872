#pragma once
// The service's production base URL, one build setting for both programs.
#include <string>

namespace base {

// Scheme and host, without a trailing slash ("https://api.example").
std::string ServiceBaseURL();
// The host of ServiceBaseURL() ("api.example").
std::string ServiceHost();

}  // namespace base
