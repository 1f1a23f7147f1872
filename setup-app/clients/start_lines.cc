/*
 * Builds the shown start text: cd into the quoted project, a newline, then the quoted executable,
 * the bare mode and each word quoted, space-separated.
 */
#include "setup-app/clients/start_lines.h"

#include "setup-app/core/text.h"

namespace setupapp {

std::string pastedStartLines(const std::string& project, const std::string& executable, const std::string& mode,
                             const std::vector<std::string>& words) {
  std::string lines = "cd " + shellQuote(project, QuoteSpelling::kEscaped) + "\n" +
                      shellQuote(executable, QuoteSpelling::kEscaped) + " " + mode;
  for (const std::string& word : words) lines += " " + shellQuote(word, QuoteSpelling::kEscaped);
  return lines;
}

}  // namespace setupapp
