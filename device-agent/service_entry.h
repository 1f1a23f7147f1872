#pragma once
// The background service's entry: which service and state file it works
// with. The production target is what launchd starts; the loopback
// qualification target runs the same service against a device-agent API on
// the loopback interface with a temporary home and a key from the command
// line, and its rules keep such a run away from the owner's own files.
#include <string>

#include "base/error.h"

namespace deviceagent {

struct serviceTargetChoice {
  std::string APIURL;     // empty: the production device-agent API
  std::string StatePath;  // empty: the default state path
  bool Qualification() const { return !APIURL.empty(); }
};

// The production target when all three are empty; otherwise the
// qualification target when every one of its rules holds, else the one
// error "service qualification requires loopback, temporary HOME/state and
// a pinned key" (it never says which rule failed).
base::Result<serviceTargetChoice> serviceTarget(const std::string& url, const std::string& state_path,
                                                const std::string& key);

// True when path lies strictly inside dir, compared lexically.
bool pathBelow(const std::string& dir, const std::string& path);

}  // namespace deviceagent
