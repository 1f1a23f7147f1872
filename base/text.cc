/*
 * Text helpers over byte strings treated as UTF-8: white-space trimming and splitting, comma
 * lists, checked 64-bit parsing, shortest float formatting, ASCII case folding and
 * percent-encoding. The space-aware helpers share one test, IsSpaceRune applied to a rune decoded
 * by DecodeRune. Bytes that are not part of a valid white-space rune are kept as content.
 */
#include "base/text.h"
#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace base {
namespace {

// The Unicode White_Space set: ASCII blanks, NEL, no-break space, ogham space, U+2000 to U+200A,
// the line and paragraph separators, narrow no-break, medium mathematical and ideographic space.
// The zero width space U+200B falls outside the range.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the rune starting at s[i]; returns its length, 0 when s[i] does not
// start a valid multi-byte sequence (such bytes are never white space).
size_t RuneAt(std::string_view s, size_t i, char32_t& r) {
  uint32_t cp = 0;
  size_t n = DecodeRune(s, i, cp);
  r = cp;
  return n;
}

// Length of the white-space rune at i, or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  char32_t r = 0;
  size_t n = RuneAt(s, i, r);
  return n && IsSpaceRune(r) ? n : 0;
}

// Length of a white-space rune ending just before `end`, or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Every rune accepted by IsSpaceRune encodes in at most three bytes, so only the last three
  // bytes before end are tried.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t start = end - n;
    unsigned char c = static_cast<unsigned char>(s[start]);
    // A continuation byte cannot start a rune, so the search steps one byte further back.
    if ((c & 0xC0) == 0x80) continue;  // still inside the rune
    char32_t r = 0;
    size_t len = RuneAt(s, start, r);
    // The decoded length must reach exactly to end, so a truncated or invalid sequence is never
    // mistaken for a trailing space.
    return len == n && IsSpaceRune(r) ? n : 0;
  }
  return 0;
}

}  // namespace

// Leading spaces are consumed forward, then trailing ones backward. The e > b bound keeps the two
// ends from crossing, so an all-blank string yields an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    // Cutting the view at e keeps SpaceBefore from decoding bytes already trimmed off.
    size_t n = SpaceBefore(s.substr(0, e), e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// The returned views point into s, so s must outlive them. Runs of spaces produce no empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      // A byte that does not start a white-space rune joins the current field one byte at a time.
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // A negative value may reach one more than INT64_MAX, so that it can hold INT64_MIN.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This rejects any step where v * 10 + d would exceed limit. For "9223372036854775808" the
    // last step has v = 922337203685477580, and (INT64_MAX - 8) / 10 is one less, so it fails;
    // with a minus sign the limit is one higher, and it passes.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating 2^63 as int64_t would overflow, so that one value maps straight to INT64_MIN.
  if (neg) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                         : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::vector<std::string> SplitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= lets a final item after the last separator be read, even an empty one. For empty s
  // the loop runs once, finds nothing, and returns an empty list.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = TrimSpace(s.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// The digits carry no sign, since the absolute value is formatted, and exp is the power of ten of
// the first digit: 123.25 gives "12325" with exp 2.
DecimalDigits ShortestDigits(double d) {
  // to_chars in scientific form gives the shortest round-trip digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  DecimalDigits out;
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // A "+" after the e is skipped because from_chars does not accept it; a "-" is parsed as the
  // sign of the exponent.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), out.exp);
  return out;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero keeps its sign, so negative zero is written "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const DecimalDigits sd = ShortestDigits(d);
  std::string out = d < 0 ? "-" : "";
  // Exponent form is used below 1e-4 and from 1e21 up, with at least two exponent digits: 9e-05
  // and 1e+21.
  if (sd.exp < -4 || sd.exp >= 21) {
    out += sd.digits[0];
    if (sd.digits.size() > 1) {
      out += '.';
      out.append(sd.digits, 1, std::string::npos);
    }
    const int a = sd.exp < 0 ? -sd.exp : sd.exp;
    out += sd.exp < 0 ? "e-" : "e+";
    if (a < 10) out += '0';
    return out + std::to_string(a);
  }
  // For 123.25, point is 3, giving "123.25". For 0.0001, exp -4 gives point -3, so "0." plus three
  // zeros plus "1". For 1e20, point is 21, so twenty zeros are appended to "1".
  const int point = sd.exp + 1;  // digits before the decimal point
  if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + sd.digits;
  if (static_cast<size_t>(point) >= sd.digits.size()) {
    return out + sd.digits + std::string(static_cast<size_t>(point) - sd.digits.size(), '0');
  }
  return out + sd.digits.substr(0, static_cast<size_t>(point)) + "." + sd.digits.substr(static_cast<size_t>(point));
}

namespace {

// Only A to Z are changed; bytes from 0x80 up and all other ASCII pass through.
char LowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Strings of different byte length are never equal, even if they would match under Unicode case
// folding.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerLetter(a[i]) != LowerLetter(b[i])) return false;
  }
  return true;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerLetter(c);
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Letters, digits and "-_.~" are always kept as is, and keep adds more bytes. Every other byte
    // is encoded, including multi-byte UTF-8 sequences byte by byte.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || keep.find(static_cast<char>(c)) != keep.npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and low halves of the byte pick uppercase hex digits, so 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace base
