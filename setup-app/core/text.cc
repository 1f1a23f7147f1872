/*
 * Trims, checks and shell-quotes UTF-8 text byte by byte. Trimming treats ASCII white space as
 * single bytes and each listed multi-byte sequence as one unit. It scans forward from the start
 * and backward from the end.
 */
#include "setup-app/core/text.h"

#include <string_view>

namespace setupapp {

namespace {

// Unicode white space and line breaks, as UTF-8.
const char* const kUnicodeSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Returns the byte length of the space starting at i, or 0 if there is none; i must be below
// s.size(), and compare stops at the string's end, so a cut-off sequence does not match.
size_t SpaceAt(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const char* u : kUnicodeSpaces) {
    std::string_view sv(u);
    if (s.compare(i, sv.size(), sv) == 0) return sv.size();
  }
  return 0;
}

// Looks for a space that ends exactly at end, trying lengths 1 to 3; a length is accepted only
// when the space starting there has that same length, so the tail bytes of a longer character are
// never taken alone.
size_t SpaceEndingAt(const std::string& s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t n = SpaceAt(s, end - len);
    if (n == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimWhitespaceAndNewlines(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // The condition end > begin keeps the back scan from passing the front scan, so all-space input
  // becomes "".
  while (end > begin) {
    size_t n = SpaceEndingAt(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool holdsControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    // DEL counts as a control character too; bytes from 0x80 up do not, so multi-byte UTF-8 text
    // passes.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string shellQuote(const std::string& word, QuoteSpelling inside) {
  // Each inner quote closes the quoting, adds a quote and reopens it; for example, it's becomes
  // 'it'\''s' or 'it'"'"'s'.
  const char* const quote = inside == QuoteSpelling::kEscaped ? "'\\''" : "'\"'\"'";
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += quote;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace setupapp
