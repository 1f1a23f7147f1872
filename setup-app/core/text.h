#pragma once
// Text as the owner types it, trimmed the way the app's forms trim, and
// words quoted for the shell lines and scripts the app writes.
#include <string>

namespace setupapp {

// Trims white space and line breaks (Unicode's too) from both ends.
std::string trimWhitespaceAndNewlines(const std::string& s);

// One word for a POSIX shell, whatever it holds: in single quotes, each
// single quote inside written '\''.
std::string shellQuote(const std::string& word);

}  // namespace setupapp
