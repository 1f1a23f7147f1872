#pragma once
// The background service's one writer of its status file (the record and
// its words: product/service_status.h). The supervisor owns it and hands it
// to what writes a word while it runs: serving and staging.
#include <functional>
#include <string>
#include <string_view>

#include "product/service_status.h"

namespace deviceagent {

class serviceStatusWriter {
 public:
  explicit serviceStatusWriter(std::string state_path);
  serviceStatusWriter(const serviceStatusWriter&) = delete;
  serviceStatusWriter& operator=(const serviceStatusWriter&) = delete;

  // The status file, beside the state path.
  const std::string& Path() const { return path_; }

  // Replaces the status file in one rename (mode 0600). Every failure is
  // silent: the service goes on whatever happens to its status. Writes are
  // serialised, so the supervisor's words and the serving loop's refresh of
  // "serving" after each heartbeat never interleave.
  void Write(std::string_view word) const;

 private:
  std::string state_path_;
  std::string path_;
};

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
// Told every status word as it is written (with its state path), so tests
// see the words in order; nullptr removes it.
void SetStatusObserver(std::function<void(const std::string& state_path, std::string_view word)> observer);
}  // namespace testhooks
#endif

}  // namespace deviceagent
