#include "setup-app/clients/start_lines.h"

#include "setup-app/clients/opencode/opencode_project.h"

namespace setupapp {

std::string pastedStartLines(const std::string& project, const std::string& executable, const std::string& mode,
                             const std::vector<std::string>& words) {
  std::string lines = "cd " + openCodeShellQuote(project) + "\n" + openCodeShellQuote(executable) + " " + mode;
  for (const std::string& word : words) lines += " " + openCodeShellQuote(word);
  return lines;
}

}  // namespace setupapp
