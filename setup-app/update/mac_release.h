#pragma once
#include <string>

namespace setupapp {

// One reviewed release of the application bundle.
struct MacRelease {
  std::string version;
  std::string checksum;
  std::string url;
  std::string policy;  // "required" or optional
  std::string reason;
};

}  // namespace setupapp
