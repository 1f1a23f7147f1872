// Random bytes, UUIDs and hex text from the system's random source, apart
// from crypto.cc: a program that needs only these does not load libcrypto.
#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include "base/crypto.h"

namespace base {

// Two lowercase digits per byte, high nibble first: the byte 0xA7 gives "a7".
std::string HexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// n bytes take ceil(n/256) calls: 600 bytes come as 256, 256 and 88. A zero n makes no call and
// returns an empty string.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // The system's own source, at most 256 bytes a call.
  for (size_t done = 0; done < n;) {
    const size_t part = std::min<size_t>(n - done, 256);
    if (getentropy(out.data() + done, part) != 0) return NewError("random source failed");
    done += part;
  }
  return out;
}

Result<std::string> NewUUID(bool upper) {
  auto random = RandomBytes(16);
  if (!random.ok()) return random.error();
  std::string bytes = std::move(*random);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the layout of a
  // random UUID.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(bytes);
  // The 32 hex digits are grouped 8-4-4-4-12 around four hyphens, 36 characters in all.
  std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                    "-" + hex.substr(20, 12);
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Uppercase hex passes under either setting; lowercase passes only under kAny.
bool IsUUID(std::string_view text, UUIDCase letters) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
                 (letters == UUIDCase::kAny && c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// True only for exactly n characters, all digits or a to f; uppercase fails.
bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace base
