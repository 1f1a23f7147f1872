#pragma once
// A strict reader of JSON5 (version 1.0.0 of the format, json5.org), for files people
// edit by hand (VS Code's settings): comments, trailing commas, single-quoted
// strings, identifier keys, hexadecimal and signed numbers, Infinity and NaN,
// line continuations. It yields the same values as base::json, so what it
// reads is written back with the ordinary JSON writers.
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base::json5 {

// Arrays and objects nested deeper than this are refused.
inline constexpr int kMaxDepth = 512;

// Decodes text that must hold exactly one JSON5 value, surrounded only by
// white space and comments. The text must be UTF-8 and strings must not
// hold lone surrogate escapes (what is read may be written back, and a
// replacement character would lose the user's bytes). Integers that fit 64
// bits stay integers; other numbers are doubles, and a finite literal too
// large for one is refused. A later repeated key replaces the earlier value.
// An error names the fault and its byte offset, never the bytes there.
Result<json::Value> Parse(std::string_view text);

}  // namespace base::json5
