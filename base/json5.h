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
// large for one is refused. Numbers read the same in every locale. A later
// repeated key replaces the earlier value.
// An error names the fault and its byte offset, never the bytes there.
//
// With json::Numbers::kKeepText the value is read to be written back as
// strict JSON, and every number comes back as it was written or the text is
// refused: numbers in strict JSON's form are kept by json::NumberAsRead, as
// base::json keeps them; Infinity and NaN fail as ErrNotFinite, and numbers
// in a form only JSON5 has (0x1F, .5, 5., +1) as ErrJSON5Number.
Result<json::Value> Parse(std::string_view text, json::Numbers numbers = json::Numbers::kDecode);

extern const Error ErrNotFinite;
extern const Error ErrJSON5Number;

}  // namespace base::json5
