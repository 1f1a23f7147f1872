#include "device-agent/status.h"

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "product/product.h"

namespace deviceagent {

std::string encodeServiceStatus(std::string_view word, base::SysTime now) {
  base::json::Value record = base::json::Value::object();
  record["status"] = std::string(word);
  record["updated_at"] = base::FormatRFC3339(now);
  return base::json::Write(record, base::json::KeyOrder::kSorted);
}

void serviceStatus(const std::string& state_path, std::string_view word) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string record = encodeServiceStatus(word, std::chrono::system_clock::now());
  // Nobody is told of a failed write: the status only informs the owner.
  (void)base::WriteFileAtomic(product::StatusPath(state_path), record, 0600);
}

}  // namespace deviceagent
