#pragma once
// Text as the owner types it, trimmed the way the app's forms trim, and
// words quoted for the shell lines and scripts the app writes.
#include <string>
#include <string_view>

namespace setupapp {

// Trims white space and line breaks (Unicode's too) from both ends.
std::string trimWhitespaceAndNewlines(const std::string& s);

// Whether the text holds an ASCII control character (U+0000 to U+001F,
// U+007F). Text the service sends that ends up as a line of a file, a
// header value, a word of a command line or an environment value must hold
// none: a NUL ends it early, a line break splits it.
bool holdsControlCharacter(std::string_view text);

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
