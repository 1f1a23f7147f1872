/*
 * Reads JSON5 text into the same json::Value that base::json produces, using a recursive-descent
 * Reader that walks the text with one byte offset. Document skips white space and comments, reads
 * one value and then requires the end of the text. ReadValue picks a reader by the first code
 * point: objects, arrays, strings, keywords or numbers. Objects and arrays call back into it one
 * level deeper. Every step decodes code points through Peek, so invalid UTF-8 anywhere, comments
 * included, fails at its offset. With Numbers::kKeepText the number reader refuses forms strict
 * JSON cannot write back and keeps the texts of the rest.
 */
#include "base/json5.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace base::json5 {

namespace {

// Line and paragraph separators end a line comment just as line feed and carriage return do; in
// strings only the latter two are refused.
bool IsLineTerminator(uint32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

// JSON5's white space: the ECMAScript set, which takes in the Unicode space
// separators and the byte order mark.
bool IsSpace(uint32_t cp) {
  switch (cp) {
    // The line terminators are listed here too, so SkipSpace passes over the terminator that ends
    // a line comment.
    case '\t': case '\n': case 0x0B: case 0x0C: case '\r': case ' ': case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // U+2000 to U+200A are the remaining Unicode space separators.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsDigit(uint32_t cp) { return cp >= '0' && cp <= '9'; }
bool IsHex(uint32_t cp) { return IsDigit(cp) || (cp >= 'a' && cp <= 'f') || (cp >= 'A' && cp <= 'F'); }
// Callers check IsHex first; any other input falls through to the uppercase arm and gives a
// meaningless value.
int HexValue(uint32_t cp) {
  if (IsDigit(cp)) return static_cast<int>(cp - '0');
  if (cp >= 'a' && cp <= 'f') return static_cast<int>(cp - 'a' + 10);
  return static_cast<int>(cp - 'A' + 10);
}

// Identifier characters: ASCII letters, digits (not first), "$", "_", the
// two joiners (not first), and any other character beyond ASCII that is not
// white space or a line terminator. The last is wider than ECMAScript's
// Unicode classes; it only lets through keys a stricter reader refuses.
bool IsIdentifierStart(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
  // Line and paragraph separators are already excluded here because IsSpace counts them.
  return !IsSpace(cp) && cp != 0x200C && cp != 0x200D;
}
bool IsIdentifierPart(uint32_t cp) {
  return IsIdentifierStart(cp) || IsDigit(cp) || cp == 0x200C || cp == 0x200D;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Holds the text, the kKeepText switch and the offset i_; each Read method starts at i_ on the
// value's first byte and leaves i_ just past what it took.
class Reader {
 public:
  Reader(std::string_view text, json::Numbers numbers)
      : s_(text), keep_texts_(numbers == json::Numbers::kKeepText) {}

  Result<json::Value> Document() {
    json::Value v;
    if (auto err = SkipSpace()) return err;
    // Text of only white space and comments, empty text included, is refused.
    if (AtEnd()) return Fail("no value");
    if (auto err = ReadValue(v, 0)) return err;
    if (auto err = SkipSpace()) return err;
    if (!AtEnd()) return Fail("unexpected character after the value");
    return v;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }

  Error Fail(const std::string& what) const {
    // The offset is where i_ stands at the failure, so a reader failing partway reports the byte
    // it stopped at, never the text there.
    return NewError("invalid JSON5: " + what + " at byte " + std::to_string(i_));
  }

  // The code point at the current offset without taking it; its length in
  // n, 0 at the end. Bytes that are not UTF-8 fail.
  Error Peek(uint32_t& cp, size_t& n) const {
    if (AtEnd()) {
      cp = 0;
      n = 0;
      return nullptr;
    }
    // DecodeRune returns 0 for bytes that do not form a code point; a valid one always has a
    // length of at least 1, so n == 0 can also mean the end.
    n = DecodeRune(s_, i_, cp);
    if (n == 0) return Fail("invalid UTF-8");
    return nullptr;
  }

  Error SkipSpace() {
    for (;;) {
      uint32_t cp;
      size_t n;
      if (auto err = Peek(cp, n)) return err;
      if (n == 0) return nullptr;
      if (IsSpace(cp)) {
        i_ += n;
        continue;
      }
      // A "/" must open a comment; a lone "/" or one at the very end is an error, not the start of
      // a value.
      if (cp != '/') return nullptr;
      if (i_ + 1 >= s_.size()) return Fail("unexpected \"/\"");
      if (s_[i_ + 1] == '/') {
        i_ += 2;
        for (;;) {
          if (auto err = Peek(cp, n)) return err;
          // The terminator is left in place and taken as white space on the next loop.
          if (n == 0 || IsLineTerminator(cp)) break;
          i_ += n;
        }
      } else if (s_[i_ + 1] == '*') {
        const size_t start = i_;
        const size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated comment");
        // The comment's bytes must be UTF-8 like the rest.
        for (i_ += 2; i_ < end; i_ += n) {
          if (auto err = Peek(cp, n)) return err;
        }
        i_ = end + 2;
        (void)start;
      } else {
        return Fail("unexpected \"/\"");
      }
    }
  }

  Error ReadValue(json::Value& out, int depth) {
    uint32_t cp;
    size_t n;
    if (auto err = Peek(cp, n)) return err;
    if (n == 0) return Fail("unexpected end of input");
    switch (cp) {
      case '{':
        // Depth counts open containers: the outermost "[" or "{" is depth 1, and the check in
        // ReadObject and ReadArray refuses the container that would reach kMaxDepth + 1.
        return ReadObject(out, depth + 1);
      case '[':
        return ReadArray(out, depth + 1);
      case '"':
      case '\'': {
        std::string str;
        if (auto err = ReadString(str)) return err;
        out = std::move(str);
        return nullptr;
      }
      default:
        break;
    }
    // Keywords are tried before numbers so that "null", "true" and "false" never reach ReadNumber;
    // "nullx" matches none and fails below as an unexpected character.
    if (Literal("null")) {
      out = nullptr;
      return nullptr;
    }
    if (Literal("true")) {
      out = true;
      return nullptr;
    }
    if (Literal("false")) {
      out = false;
      return nullptr;
    }
    // "I" and "N" admit Infinity and NaN; a sign or "." may also begin a JSON5 number.
    if (cp == '+' || cp == '-' || cp == '.' || IsDigit(cp) || cp == 'I' || cp == 'N') return ReadNumber(out);
    return Fail("unexpected character");
  }

  // A keyword, which must not run on into an identifier.
  bool Literal(std::string_view word) {
    // For example "trueish" is not the keyword true, because "i" can continue an identifier.
    if (s_.substr(i_, word.size()) != word) return false;
    const size_t after = i_ + word.size();
    if (after < s_.size()) {
      uint32_t cp;
      size_t n = DecodeRune(s_, after, cp);
      if (n != 0 && IsIdentifierPart(cp)) return false;
    }
    i_ = after;
    return true;
  }

  Error ReadObject(json::Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    ++i_;  // {
    out = json::Value::object();
    // The builder keeps each key's first place and gives a repeated key the later value, so
    // {a:1,b:2,a:3} reads as {"a":3,"b":2}.
    json::ObjectBuilder members(out);
    for (;;) {
      if (auto err = SkipSpace()) return err;
      if (AtEnd()) return Fail("unterminated object");
      // Checking for "}" before reading a key allows both an empty object and a trailing comma, as
      // in {a:1,}.
      if (s_[i_] == '}') {
        ++i_;
        return nullptr;
      }
      std::string key;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        if (auto err = ReadString(key)) return err;
      } else if (auto err = ReadIdentifier(key)) {
        return err;
      }
      if (auto err = SkipSpace()) return err;
      if (AtEnd() || s_[i_] != ':') return Fail("expected \":\"");
      ++i_;
      if (auto err = SkipSpace()) return err;
      json::Value member;
      if (auto err = ReadValue(member, depth)) return err;
      members.Member(std::move(key)) = std::move(member);
      if (auto err = SkipSpace()) return err;
      if (AtEnd()) return Fail("unterminated object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return Fail("expected \",\" or \"}\"");
    }
  }

  Error ReadArray(json::Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    ++i_;  // [
    out = json::Value::array();
    for (;;) {
      if (auto err = SkipSpace()) return err;
      if (AtEnd()) return Fail("unterminated array");
      // As in objects, "]" right after "[" or after a comma gives an empty array or permits a
      // trailing comma.
      if (s_[i_] == ']') {
        ++i_;
        return nullptr;
      }
      json::Value item;
      if (auto err = ReadValue(item, depth)) return err;
      out.push_back(std::move(item));
      if (auto err = SkipSpace()) return err;
      if (AtEnd()) return Fail("unterminated array");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return Fail("expected \",\" or \"]\"");
    }
  }

  // Four hexadecimal digits after "\u"; a surrogate pair becomes one code
  // point, a lone surrogate fails.
  Error ReadUnicodeEscape(uint32_t& cp) {
    auto four = [this](uint32_t& v) -> Error {
      if (i_ + 4 > s_.size()) return Fail("bad \\u escape");
      v = 0;
      for (size_t k = 0; k < 4; ++k) {
        unsigned char c = static_cast<unsigned char>(s_[i_ + k]);
        if (!IsHex(c)) return Fail("bad \\u escape");
        v = v * 16 + static_cast<uint32_t>(HexValue(c));
      }
      i_ += 4;
      return nullptr;
    };
    if (auto err = four(cp)) return err;
    // A low surrogate first is refused at once; a high one must be followed directly by an escaped
    // low one.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone surrogate escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(i_, 2) != "\\u") return Fail("lone surrogate escape");
      i_ += 2;
      uint32_t low;
      if (auto err = four(low)) return err;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return nullptr;
  }

  Error ReadString(std::string& out) {
    // The opening quote, single or double, is the only one that ends the string; the other kind
    // stands in it as a plain character.
    const char quote = s_[i_++];
    for (;;) {
      uint32_t cp;
      size_t n;
      if (auto err = Peek(cp, n)) return err;
      if (n == 0) return Fail("unterminated string");
      if (cp == static_cast<uint32_t>(quote)) {
        ++i_;
        return nullptr;
      }
      // Line and paragraph separators may stand in strings; the other two
      // line terminators only escaped.
      if (cp == '\n' || cp == '\r') return Fail("line break in string");
      if (cp != '\\') {
        // Unescaped characters, line and paragraph separators included, are copied as their
        // original bytes.
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (auto err = Peek(cp, n)) return err;
      if (n == 0) return Fail("unterminated string");
      i_ += n;
      switch (cp) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          // "\0" is the NUL character only when no digit follows; "\01" and other octal-like forms
          // fail.
          if (!AtEnd() && IsDigit(static_cast<unsigned char>(s_[i_]))) return Fail("bad escape");
          out += '\0';
          break;
        case 'x': {
          if (i_ + 2 > s_.size() || !IsHex(static_cast<unsigned char>(s_[i_])) ||
              !IsHex(static_cast<unsigned char>(s_[i_ + 1]))) {
            return Fail("bad \\x escape");
          }
          // "\x" gives a code point from 0 to 0xFF, written as UTF-8, so "\xE9" becomes the two
          // bytes C3 A9, not the single byte E9.
          AppendUTF8(out, static_cast<uint32_t>(HexValue(static_cast<unsigned char>(s_[i_])) * 16 +
                                                HexValue(static_cast<unsigned char>(s_[i_ + 1]))));
          i_ += 2;
          break;
        }
        case 'u': {
          uint32_t u;
          if (auto err = ReadUnicodeEscape(u)) return err;
          AppendUTF8(out, u);
          break;
        }
        case '\r':
          // A line continuation: the escaped line break is dropped.
          if (!AtEnd() && s_[i_] == '\n') ++i_;
          break;
        // An escaped line feed or separator is a line continuation and adds nothing to the string.
        case '\n':
        case 0x2028:
        case 0x2029:
          break;
        default:
          // Digits 1 to 9 after a backslash are refused; any other escaped character stands for
          // itself, so "\q" reads as "q" and "\'" as "'".
          if (IsDigit(cp)) return Fail("bad escape");
          AppendUTF8(out, cp);
      }
    }
  }

  Error ReadIdentifier(std::string& out) {
    bool first = true;
    for (;;) {
      uint32_t cp;
      size_t n;
      if (auto err = Peek(cp, n)) return err;
      if (n == 0) break;
      const size_t at = i_;
      if (cp == '\\') {
        if (s_.substr(i_, 2) != "\\u") return Fail("bad escape in key");
        i_ += 2;
        if (auto err = ReadUnicodeEscape(cp)) return err;
      } else {
        i_ += n;
      }
      if (first ? !IsIdentifierStart(cp) : !IsIdentifierPart(cp)) {
        if (first) {
          i_ = at;
          return Fail(cp == '\\' ? "bad escape in key" : "expected a key");
        }
        // The first character that cannot continue the key ends it and is left at i_ for the
        // caller, which then expects ":".
        i_ = at;
        break;
      }
      AppendUTF8(out, cp);
      first = false;
    }
    // Reached only when the text ends before any key character.
    if (first) return Fail("expected a key");
    return nullptr;
  }

  Error ReadNumber(json::Value& out) {
    const size_t start = i_;
    bool negative = false;
    if (s_[i_] == '+' || s_[i_] == '-') {
      negative = s_[i_] == '-';
      ++i_;
    }
    // Strict JSON has no sign but "-" and no Infinity, NaN or hexadecimal.
    const bool plus = i_ > start && !negative;
    const bool infinity = Literal("Infinity");
    if (infinity || Literal("NaN")) {
      // With kKeepText no non-finite number is produced, since strict JSON has none; "-Infinity"
      // and "+NaN" are refused the same way.
      if (keep_texts_) return Refuse(ErrNotFinite, start);
      const double magnitude =
          infinity ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      out = negative ? -magnitude : magnitude;
      return nullptr;
    }
    auto digit = [this](size_t k) { return k < s_.size() && IsDigit(static_cast<unsigned char>(s_[k])); };
    if (s_.substr(i_, 2) == "0x" || s_.substr(i_, 2) == "0X") {
      i_ += 2;
      const size_t first = i_;
      uint64_t v = 0;
      bool overflow = false;
      while (i_ < s_.size() && IsHex(static_cast<unsigned char>(s_[i_]))) {
        // Past this bound the next shift would lose high bits, so seventeen or more significant
        // hex digits are out of range; the digits are still consumed so that the error is reported
        // after the whole number.
        if (v > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
        v = (v << 4) | static_cast<uint64_t>(HexValue(static_cast<unsigned char>(s_[i_])));
        ++i_;
      }
      if (i_ == first) return Fail("bad hexadecimal number");
      if (auto err = EndOfNumber()) return err;
      if (overflow) return Fail("number out of range");
      if (keep_texts_) return Refuse(ErrJSON5Number, start);
      if (!negative) {
        out = v;
      } else if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        out = v == 0 ? int64_t{0} : static_cast<int64_t>(0 - v);
      } else {
        return Fail("number out of range");
      }
      return nullptr;
    }
    const size_t digits = i_;
    bool integral = true;
    if (digit(i_)) {
      // No leading zeros: "0" stands alone before a point or exponent.
      if (s_[i_] == '0' && digit(i_ + 1)) return Fail("leading zero");
      while (digit(i_)) ++i_;
    }
    const bool whole = i_ > digits;
    bool point = false;
    bool fraction = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      point = true;
      ++i_;
      while (digit(i_)) {
        ++i_;
        fraction = true;
      }
    }
    // One digit on either side of the point is enough: ".5" and "5." read, a lone "." or "-" does
    // not.
    if (!whole && !fraction) return Fail("bad number");
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit(i_)) return Fail("bad exponent");
      while (digit(i_)) ++i_;
    }
    if (auto err = EndOfNumber()) return err;
    // Strict JSON's form has no "+", at least one digit before any point and at least one after
    // it; anything else cannot be kept as its text and is refused.
    if (keep_texts_ && (plus || !whole || (point && !fraction))) return Refuse(ErrJSON5Number, start);
    // from_chars reads the same in every locale (strtod would want the
    // owner's decimal comma once the window system has set their locale),
    // and takes no plus sign.
    const std::string_view literal = s_.substr(start, i_ - start);
    // Only "+" is stripped; "-" stays in body because from_chars reads a minus sign itself.
    const std::string_view body = literal[0] == '+' ? literal.substr(1) : literal;
    const char* const first = body.data();
    const char* const last = body.data() + body.size();
    // Unsigned without a sign, as the JSON reader gives it; an integer too
    // large for 64 bits becomes a double, as there too.
    json::Value number;
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    // An integer that does not fit falls through to the double branch, so "-9223372036854775809"
    // and "18446744073709551616" become doubles.
    if (integral && negative && std::from_chars(first, last, signed_value).ec == std::errc()) {
      number = signed_value;
    } else if (integral && !negative && std::from_chars(first, last, unsigned_value).ec == std::errc()) {
      number = unsigned_value;
    } else {
      double d = 0;
      const auto [end, ec] = std::from_chars(first, last, d);
      // The number's syntax is already checked, so end != last would only mean from_chars read
      // less than the literal.
      if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) return Fail("bad number");
      if (ec == std::errc::result_out_of_range) {
        // Too large is refused; too small reads as zero, as strtod reads it.
        if (AtLeastOne(body)) return Fail("number out of range");
        d = negative ? -0.0 : 0.0;
      }
      number = d;
    }
    // NumberAsRead receives the literal with its sign, the text written back if the decoded number
    // would not reproduce it.
    out = keep_texts_ ? json::NumberAsRead(std::move(number), literal) : std::move(number);
    return nullptr;
  }

  // What strict JSON cannot hold, at the number starting at `at`.
  Error Refuse(const Error& kind, size_t at) const {
    // The message gives the offset where the number starts, not where reading stopped, and kind is
    // kept as the wrapped error so callers can distinguish the two refusals.
    return Wrap("cannot write back as JSON: " + kind->Message() + ", at byte " + std::to_string(at), kind);
  }

  // Whether a decimal literal that a double cannot hold is too large for
  // one rather than too small: whether its magnitude is at least 1.
  static bool AtLeastOne(std::string_view body) {
    if (!body.empty() && body[0] == '-') body.remove_prefix(1);
    const size_t e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    // A mantissa made only of zeros cannot be too large: "0e999" would never overflow, so it is
    // too small.
    const size_t significant = mantissa.find_first_of("123456789");
    if (significant == std::string_view::npos) return false;
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view text = body.substr(e + 1);
      if (text[0] == '+') text.remove_prefix(1);
      // An exponent beyond 64 bits is beyond any double's either way.
      if (std::from_chars(text.data(), text.data() + text.size(), exponent).ec != std::errc()) {
        // The exponent has digits, as ReadNumber checked, so text[0] exists; a huge positive
        // exponent means too large, a huge negative one too small.
        return text[0] != '-';
      }
    }
    // The power of ten of the first significant digit, give or take one.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    // place is the number of digits from the first significant digit to the point: "123.4e306"
    // gives 3 + 306 > 0, too large; "1e-400" gives 1 - 400, too small; "0.001e-400" gives -3 -
    // 400.
    const long long place = static_cast<long long>(point) - static_cast<long long>(significant);
    return place + exponent > 0;
  }

  // A number must not run on into an identifier or another number.
  Error EndOfNumber() {
    if (AtEnd()) return nullptr;
    uint32_t cp;
    size_t n = DecodeRune(s_, i_, cp);
    // Rejects a number that runs into a following character, as in "5a", "0x1Fg" or "1.2.3".
    if (n != 0 && (IsIdentifierPart(cp) || cp == '.')) return Fail("bad number");
    return nullptr;
  }

  std::string_view s_;
  bool keep_texts_;
  // Byte offset of the next unread code point; only moves forward, except where ReadIdentifier
  // steps back to the character that ended a key.
  size_t i_ = 0;
};

}  // namespace

const Error ErrNotFinite = NewError("Infinity or NaN, which JSON cannot hold");
const Error ErrJSON5Number = NewError("a number in a form only JSON5 allows");

// Each call builds its own Reader, so no state is shared between parses.
Result<json::Value> Parse(std::string_view text, json::Numbers numbers) { return Reader(text, numbers).Document(); }

}  // namespace base::json5
