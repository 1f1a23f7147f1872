/*
 * Renders a SHA-256 digest as hex text through base::HexEncode, and deletes a temporary item with
 * std::filesystem::remove_all while discarding its error code.
 */
#include "setup-app/clients/digest.h"

#include <filesystem>
#include <system_error>

#include "base/crypto.h"

namespace setupapp {

std::string sha256HexString(std::string_view digest) { return base::HexEncode(digest); }

void removeTemporaryItem(const std::string& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace setupapp
