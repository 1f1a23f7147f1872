#pragma once
// UUID texts: grants and renewal ids.
#include <string>
#include <string_view>

namespace setupapp {

// 8-4-4-4-12 hexadecimal digits, either case.
bool isUUID(std::string_view text);
// A new random (version 4) UUID text, in lower or upper case; throws
// ClaudeSetupFailure when the system has no random bytes to give.
std::string newUUID(bool upper = false);
// The canonical lower-case form of a UUID text.
std::string lowerUUID(std::string_view text);

}  // namespace setupapp
