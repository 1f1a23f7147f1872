#pragma once
// Reading the approved plan, a free-form JSON object: a key that is absent,
// null or of another JSON type than asked counts as absent.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace deviceagent {

// The value at key of obj when obj is an object and the value is not null.
const base::json::Value* planValue(const base::json::Value& obj, std::string_view key);
// The string at key, "" when absent.
std::string planString(const base::json::Value& obj, std::string_view key);
// The object at key, or nullptr.
const base::json::Value* planObject(const base::json::Value& obj, std::string_view key);
// The number at key, or nullopt.
std::optional<double> planNumber(const base::json::Value& obj, std::string_view key);
// A number whose value is integral and within 64 bits, as that integer.
std::optional<int64_t> integralNumber(double value);

}  // namespace deviceagent
