#pragma once
// JSON values through nlohmann-json; the one writer of our own for bytes that
// are hashed, signed, stored or compared byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

// Objects keep insertion order, so records are written in field order.
using Value = nlohmann::ordered_json;

enum class KeyOrder {
  kAsGiven,  // records: keys in the order they were added
  kSorted,   // maps: keys sorted bytewise
};

// Compact JSON, no whitespace, no final newline. Strings escaped as the
// service's canonical encoding ("<", ">", "&", U+2028/9 as \u escapes,
// invalid UTF-8 bytes as \ufffd). Integers exact; doubles in the shortest
// round-trip form (plain between 1e-6 and 1e21, exponent otherwise).
std::string Write(const Value& v, KeyOrder order = KeyOrder::kAsGiven);

// The canonical encoding hashed for plan and manifest digests: keys sorted
// bytewise at every level and every number written as a double.
std::string Canonical(const Value& v);

// Writes one string in the escaping used above (with the quotes).
void AppendString(std::string& out, std::string_view s);
// Writes a double by the canonical number rule.
void AppendNumber(std::string& out, double d);

// Nesting deeper than this is refused by both parsers below, as the
// service's own decoder refuses it; so no walk over a decoded value (the
// writers above recurse) can run out of stack on hostile input.
inline constexpr int kMaxDepth = 10000;

// Decodes one JSON value from the start of text; whatever follows it is not
// looked at (like reading one value from a stream). A leading byte order
// mark is not JSON and is refused, as is nesting beyond kMaxDepth.
Result<Value> ParsePrefix(std::string_view text);
// For text that is still arriving (read from a stream): the first JSON value
// when text begins with a complete one; nullopt while text is a proper
// beginning of one that more bytes may complete; an error once it can no
// longer become one.
Result<std::optional<Value>> ParseArrivingPrefix(std::string_view text);
// Decodes text that must hold exactly one JSON value (whitespace around it
// allowed); the same refusals as ParsePrefix.
Result<Value> ParseExact(std::string_view text);

// The raw bytes of member `key` of the object at the start of `text`, exactly
// as written there (the last one when the key repeats, as the decoders keep
// the last). nullopt when the value is no object or lacks the member. `text`
// must already have decoded as JSON; this only locates bytes in it.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// Returns JSON text whose strings hold only valid UTF-8: every byte of an
// invalid UTF-8 sequence, and every \u escape of a lone surrogate, becomes
// U+FFFD, the way the service's own decoder reads them (nlohmann-json would
// refuse the whole text instead). Other text is copied unchanged, so a
// syntax error stays one.
std::string CoerceUTF8(std::string_view text);

// Field readers with the decoding rules of the device agent's files and
// answers: a missing key or null leaves `out` untouched and succeeds; a value
// of another JSON type fails (returns false).
bool GetString(const Value& obj, const char* key, std::string& out);
bool GetBool(const Value& obj, const char* key, bool& out);
bool GetInt(const Value& obj, const char* key, int64_t& out);
bool GetDouble(const Value& obj, const char* key, double& out);

}  // namespace base::json
