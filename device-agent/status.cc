#include "device-agent/status.h"

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "product/product.h"

namespace deviceagent {
namespace {

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

#ifdef OLVENRAY_TEST_HOOKS
std::function<void(const std::string&, std::string_view)>& Observer() {
  static std::function<void(const std::string&, std::string_view)> observer;
  return observer;
}
#endif

}  // namespace

serviceStatusWriter::serviceStatusWriter(std::string state_path)
    : state_path_(std::move(state_path)), path_(product::StatusPath(state_path_)) {}

void serviceStatusWriter::Write(std::string_view word) const {
  std::lock_guard<std::mutex> lock(WriteMutex());
#ifdef OLVENRAY_TEST_HOOKS
  if (Observer()) Observer()(state_path_, word);
#endif
  auto record = product::EncodeServiceStatus(word, std::chrono::system_clock::now());
  // Nobody is told of a failed write: the status only informs the owner.
  // Rewritten on every pass and while serving, so not flushed each time.
  if (record.ok()) {
    (void)base::WriteFileAtomic(path_, *record, 0600, {.temp_prefix = ".service-status-", .sync = false});
  }
}

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
void SetStatusObserver(std::function<void(const std::string& state_path, std::string_view word)> observer) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  Observer() = std::move(observer);
}
}  // namespace testhooks
#endif

}  // namespace deviceagent
