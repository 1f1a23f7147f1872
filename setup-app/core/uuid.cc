#include "setup-app/core/uuid.h"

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
  auto uuid = base::NewUUID(upper);
  if (!uuid.ok()) throw setupFailure(uuid.error(), "The system's random source is unavailable.");
  return std::move(*uuid);
}

std::string lowerUUID(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace setupapp
