#pragma once
// Text as the owner types it, trimmed the way the app's forms trim, and
// words quoted for the shell lines and scripts the app writes.
#include <string>

namespace setupapp {

// Trims white space and line breaks (Unicode's too) from both ends.
std::string trimWhitespaceAndNewlines(const std::string& s);

// How a single quote inside a quoted word is written. The shell reads both
// alike; each file the app writes keeps the one it has always had, so a file
// rewritten by a newer app does not change for nothing.
enum class QuoteSpelling {
  kEscaped,       // '\''
  kDoubleQuoted,  // '"'"'
};

// One word for a POSIX shell, whatever it holds: in single quotes, each
// single quote inside spelled as asked.
std::string shellQuote(const std::string& word, QuoteSpelling inside);

}  // namespace setupapp
