#pragma once
// Text helpers with Go's rules, for outputs and inputs whose handling is
// fixed byte for byte: Unicode white space, fields, decimal integers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
// Splits at `sep`, trims each item's white space and drops empty items
// ("a, b,,c" -> a, b, c); for lists given in flags and settings.
std::vector<std::string> SplitList(std::string_view s, char sep);
// A signed decimal 64-bit integer: optional "+" or "-", then digits only;
// nullopt on anything else or overflow (Go's strconv.ParseInt(s, 10, 64)).
std::optional<int64_t> ParseInt64(std::string_view s);
// Equal under ASCII letter-case folding (how JSON keys of our own records
// are matched "in any letter case").
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
