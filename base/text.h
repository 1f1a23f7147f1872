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
// and HTTP header names are matched "in any letter case"), and the ASCII
// letters of s in lower case. Neither follows the process's locale, which
// the setup app's windows switch to the owner's (in a Turkish one "I" is no
// capital "i").
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string LowerASCII(std::string_view s);

// The shortest decimal digits that read back as |d| (finite, not zero), with
// the exponent of the first: |d| = d1.d2d3... x 10^exp.
struct DecimalDigits {
  std::string digits;
  int exp = 0;
};
DecimalDigits ShortestDigits(double d);
// A double as Go's %v writes it: the shortest digits that read back as d,
// in exponent form with at least two exponent digits when the exponent is
// below -4 or 21 and above ("9e-05", "1e+21"), plain otherwise ("0.9").
std::string FormatFloat(double d);

// Percent-encodes every byte but ASCII letters, digits, "-._~" and those in
// `keep`, with upper-case hex digits.
std::string PercentEncode(std::string_view s, std::string_view keep = "");

}  // namespace base
