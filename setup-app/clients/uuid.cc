/*
 * Checks, makes and lowercases UUID text. isUUID accepts the 8-4-4-4-12 hex form in either case.
 * newUUID builds a random version-4 UUID and throws a setup failure when no random bytes come.
 * lowerUUID folds any text without checking it.
 */
#include "setup-app/clients/uuid.h"

#include <cctype>

#include "base/crypto.h"
#include "setup-app/core/failures.h"

namespace setupapp {

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string newUUID(bool upper) {
  auto random = base::RandomBytes(16);
  if (!random) throw setupFailure(random.error(), "The system's random source is unavailable.");
  std::string bytes = std::move(*random);
  // Byte 6 gets 4 in its high nibble for the version, and byte 8 gets 10 in its top two bits for
  // the variant.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(bytes);
  std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                    "-" + hex.substr(20, 12);
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string lowerUUID(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace setupapp
