/*
 * Helpers that read single values out of an approved plan's JSON object, treating a missing key, a
 * null or a value of the wrong JSON type alike as absent, plus a check that a JSON number is a
 * whole value fitting in int64_t.
 */
#include "device-agent/plan_values.h"

#include <cmath>

namespace deviceagent {

const base::json::Value* planValue(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string planString(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = planValue(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

const base::json::Value* planObject(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = planValue(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::optional<double> planNumber(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = planValue(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> integralNumber(double value) {
  // 2^63 itself is out of range; every double below it converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  // The negated-range form also rejects NaN and the infinities; -2^63 passes because it is exactly
  // INT64_MIN. 16384.0 gives 16384, while 1.5 or 1e19 give nullopt.
  if (!std::isfinite(value) || value != std::trunc(value) || value < -kLimit || value >= kLimit) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

}  // namespace deviceagent
