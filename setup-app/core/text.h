#pragma once
// Text as the owner types it: trimmed the way the app's forms trim.
#include <string>

namespace setupapp {

// Trims white space and line breaks (Unicode's too) from both ends.
std::string trimWhitespaceAndNewlines(const std::string& s);

}  // namespace setupapp
