#pragma once
// JSON values through nlohmann-json; the one writer of our own for bytes that
// are hashed, signed, stored or compared byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
// A value JSON cannot hold (a NaN or infinite number, binary data) fails.
Result<std::string> Write(const Value& v, KeyOrder order = KeyOrder::kAsGiven);

// The canonical encoding hashed for plan and manifest digests: keys sorted
// bytewise at every level and every number written as a double.
Result<std::string> Canonical(const Value& v);

// A file of the user's that we read and write back: keys sorted bytewise,
// two blanks of indent per level, scalars written by the library itself
// (strings as UTF-8, only what JSON requires escaped), kept number texts
// (below) as read. Strings that are not UTF-8 fail, and so do NaN and the
// infinities, which the library would write as null.
Result<std::string> WriteIndented(const Value& v);

// ---- Numbers kept as read ------------------------------------------------------
// The library reads every number into a double or a 64-bit integer and writes
// it in one form, so a user's 123456789012345678901234567890, 2^64, -0, 1e2 or
// 1.50 would come back changed. Decoded with Numbers::kKeepText, each number
// that the library would not write back to its very bytes is kept as its text
// instead: a binary value of this subtype, which JSON text itself never
// decodes to. The writers above write it as read (Canonical as a double).
enum class Numbers { kDecode, kKeepText };
inline constexpr std::uint64_t kNumberTextSubtype = 0x4e;
Value NumberText(std::string_view text);
// The text of a number kept as read; nullopt for any other value.
std::optional<std::string_view> NumberTextOf(const Value& v);
// The one rule numbers are kept by, for every reader of text written back:
// `decoded`, the number read from the strict JSON number `text`, where the
// writers give back those very bytes for it; else the text itself.
Value NumberAsRead(Value decoded, std::string_view text);

// Writes one string in the escaping used above (with the quotes).
void AppendString(std::string& out, std::string_view s);
// Writes a double by the canonical number rule; NaN and infinities fail.
Error AppendNumber(std::string& out, double d);

// ---- Building objects --------------------------------------------------------
// Adds the members of a decoded object in time linear in their number, where
// the object's own lookup would scan every member before it: a key read
// again keeps its first place and takes the later value, as in the library.
class ObjectBuilder {
 public:
  // `object` must be an empty object that nothing else changes meanwhile.
  explicit ObjectBuilder(Value& object);
  // The value of the member `key`, null when it is new.
  Value& Member(std::string key);

 private:
  struct SameKey {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  Value::object_t* members_;
  // Each key's place, once there are enough members for a scan to cost more.
  std::unordered_map<std::string, size_t, std::hash<std::string>, SameKey> index_;
};

#ifdef OLVENRAY_TEST_HOOKS
// How many key comparisons the duplicate checks of ObjectBuilder have made
// on this thread.
uint64_t KeyComparisonsForTest();
#endif

// ---- Reading ----------------------------------------------------------------
// Every JSON text read from outside (answers, files, standard input) goes
// through one decoder. In strings, every byte of an invalid UTF-8 sequence and
// every \u escape of a lone surrogate read as U+FFFD, the way the service's
// own decoder reads them. A decoding error names the fault and its byte
// offset in the input, never the bytes there (a cut state file or answer
// would otherwise put a token into the log). A leading byte order mark is not
// JSON and is refused.

// Nesting deeper than this is refused, as the service's own decoder refuses
// it; so no walk over a decoded value (the writers above recurse) can run out
// of stack on hostile input.
inline constexpr int kMaxDepth = 10000;

// Receives the decoder's events instead of a value being built.
using Sax = nlohmann::json_sax<Value>;

// kRefuse: a string that is not UTF-8, or holds a lone surrogate escape, is
// a decoding error instead; for a file of the user's that is written back,
// where a replacement would lose their bytes.
enum class BadUTF8 { kReplace, kRefuse };

// Takes the first JSON value of a byte stream that arrives in pieces, and
// nothing after it: where the value ends is found as the bytes come, so a
// reader can stop there (an answer that goes on for ever costs nothing).
class FirstValue {
 public:
  // At most `limit` bytes are taken, white space before the value included
  // (0: no limit).
  explicit FirstValue(size_t limit = 0) : limit_(limit) {}

  // Takes bytes from the front of data; returns how many. Once Done(), none.
  size_t Feed(std::string_view data);
  // The value has ended, or the limit was reached first (Cut()).
  bool Done() const { return state_ == State::kEnded || cut_; }
  bool Cut() const { return cut_; }
  // A byte of the value has been taken (white space alone is no value).
  bool Started() const { return state_ != State::kBefore; }
  size_t Taken() const { return taken_; }
  // The value's bytes as read (without the white space before it).
  const std::string& Text() const { return bytes_; }
  std::string TakeText() && { return std::move(bytes_); }

  // Decodes what was taken, as if the input ended there. A number or literal
  // is read as far as it is valid, as a stream decoder would.
  Result<Value> Decode() const;

 private:
  friend Result<Value> ParseExact(std::string_view text, BadUTF8 bad, Numbers numbers);
  friend Error ParseExact(std::string_view text, Sax& sax);
  friend Result<std::optional<Value>> ParseArrivingPrefix(std::string_view text);
  // Decodes into *out, or hands the events to *sax; strict: a number or
  // literal must be valid to its last byte. *error_at, when given, gets the
  // input offset a decoding error is at.
  Error DecodeInto(Sax* sax, Value* out, bool strict, BadUTF8 bad = BadUTF8::kReplace,
                   size_t* error_at = nullptr, Numbers numbers = Numbers::kDecode) const;
  enum class State : uint8_t { kBefore, kScalar, kString, kEscape, kNested, kEnded };
  size_t Step(std::string_view in);

  size_t limit_;
  size_t taken_ = 0;
  size_t start_ = 0;  // offset of the value's first byte
  size_t depth_ = 0;
  bool cut_ = false;
  bool too_deep_ = false;  // ended at the bracket past kMaxDepth
  State state_ = State::kBefore;
  std::string bytes_;  // the value as read
};

// Decodes one JSON value from the start of text; whatever follows it is not
// looked at (like reading one value from a stream). A limit bounds the bytes
// taken as in FirstValue.
Result<Value> ParsePrefix(std::string_view text, size_t limit = 0);
// For text that is still arriving (read from a stream): the first JSON value
// when text begins with a complete one; nullopt while text is a proper
// beginning of one that more bytes may complete; an error once it can no
// longer become one.
Result<std::optional<Value>> ParseArrivingPrefix(std::string_view text);
// Decodes text that must hold exactly one JSON value: only white space
// (blank, tab, line feed, carriage return) may surround it.
Result<Value> ParseExact(std::string_view text, BadUTF8 bad = BadUTF8::kReplace,
                         Numbers numbers = Numbers::kDecode);
// The same, handing the events to sax. A handler that refuses an event
// fails the decoding.
Error ParseExact(std::string_view text, Sax& sax);

// The raw bytes of member `key` of the object at the start of `text`, exactly
// as written there (the last one when the key repeats, as the decoders keep
// the last). nullopt when the value is no object or lacks the member. `text`
// must already have decoded as JSON; this only locates bytes in it.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// Field readers with the decoding rules of the device agent's files and
// answers: a missing key or null leaves `out` untouched and succeeds; a value
// of another JSON type fails (returns false).
bool GetString(const Value& obj, const char* key, std::string& out);
bool GetBool(const Value& obj, const char* key, bool& out);
bool GetInt(const Value& obj, const char* key, int64_t& out);
bool GetDouble(const Value& obj, const char* key, double& out);

// Lookups for answers read with their own rules: member `key` of an object;
// nullptr when `object` is no object or has no such member.
const Value* Member(const Value& object, const char* key);
// The member when it is a string; nullptr otherwise (absent, null, another
// type, or `object` no object).
const std::string* StringMember(const Value& object, const char* key);
// A copy of the string member, or `fallback` where StringMember has none.
std::string StringMemberOr(const Value& object, const char* key, std::string_view fallback = {});

}  // namespace base::json
