/*
 * Thin wrappers over base's UUID helpers; newUUID turns a failure of the random source into a
 * thrown setup failure with a user-facing message.
 */
#include "setup-app/core/uuid.h"

#include "base/crypto.h"
#include "base/text.h"
#include "setup-app/core/failures.h"

namespace setupapp {

bool isUUID(std::string_view text) { return base::IsUUID(text); }

std::string newUUID(bool upper) {
  auto uuid = base::NewUUID(upper);
  if (!uuid.ok()) throw setupFailure(uuid.error(), "The system's random source is unavailable.");
  return std::move(*uuid);
}

std::string lowerUUID(std::string_view text) {
  return base::LowerASCII(text);
}

}  // namespace setupapp
