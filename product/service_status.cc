/*
 * Writes and reads the service's status record as JSON. Encoding sets two string members and
 * writes them with sorted keys. Decoding checks, in order, the size, an exact parse, that every
 * member is a string, that both keys are present, and a whole-second RFC 3339 time. Every failure
 * gives the same generic error.
 */
#include "product/service_status.h"

#include "base/json.h"

namespace product {

base::Result<std::string> EncodeServiceStatus(std::string_view word, base::SysTime now) {
  base::json::Value record = base::json::Value::object();
  record["status"] = std::string(word);
  record["updated_at"] = base::FormatRFC3339(now);
  // Sorted keys put "status" before "updated_at", the byte order the tests pin.
  return base::json::Write(record, base::json::KeyOrder::kSorted);
}

base::Result<ServiceStatus> DecodeServiceStatus(std::string_view data) {
  const auto invalid = [] { return base::NewError("invalid service status record"); };
  if (data.size() > kServiceStatusLimit) return invalid();
  auto record = base::json::ParseExact(data);
  if (!record.ok() || !record->is_object()) return invalid();
  for (const auto& [key, value] : record->items()) {
    // Checking every value here lets the get<std::string> calls below meet only strings.
    if (!value.is_string()) return invalid();
  }
  auto status = record->find("status");
  auto updated = record->find("updated_at");
  if (status == record->end() || updated == record->end()) return invalid();
  const std::string when = updated->get<std::string>();
  // Any '.' in the time rejects it before parsing, so a time with fractional seconds is no record.
  if (when.find('.') != std::string::npos) return invalid();
  auto written = base::ParseRFC3339(when);
  if (!written) return invalid();
  return ServiceStatus{status->get<std::string>(), *written};
}

}  // namespace product
