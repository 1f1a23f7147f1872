/*
 * Handles the command-line diagnostic mode. When word 1 names it, the settings and project
 * operands are made absolute and the project folder is checked. The full verification then runs,
 * compaction included, writing each passed stage to out, and any exception becomes one error line
 * with status 1.
 */
#include "setup-app/clients/claude/release_diagnostic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "setup-app/clients/claude/claude_verification.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

// An operand as an absolute path without "." and ".." components.
std::string Standardised(const std::string& path) {
  // An absolute path is only cleaned, while a relative one is joined to the current directory
  // first, with / used if getcwd fails. For example, proj/../p run from /Users/a becomes
  // /Users/a/p.
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  char cwd[PATH_MAX];
  const std::string here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  return base::CleanPath(base::JoinPath(here, path));
}

}  // namespace

std::optional<int> runClaudeReleaseDiagnosticCLIIfRequested(const std::vector<std::string>& words,
                                                             std::ostream& out, std::ostream& err,
                                                             const ClaudeVerification& how) {
  if (words.size() < 2 || words[1] != kClaudeReleaseDiagnosticMode) return std::nullopt;
  // Only the program path, mode word, SETTINGS and PROJECT are accepted. Any other count is a
  // usage error with status 2.
  if (words.size() != 4) {
    err << "Usage: OlvenraySetup " << kClaudeReleaseDiagnosticMode << " SETTINGS PROJECT\n";
    return 2;
  }
  const std::string settings = Standardised(words[2]);
  const std::string project = Standardised(words[3]);
  std::string message;
  try {
    struct stat st;
    // A missing project, or a non-directory at that path, fails before any workspace is created.
    if (::stat(project.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw ClaudeSetupFailure("The diagnostic project directory does not exist.");
    }
    verifyClaudeClient(readClaudeSettings(settings), project, true,
                       [&](const std::string& stage) { out << "passed: " << stage << "\n" << std::flush; }, how);
    out << "Claude Code workflow and compaction release diagnostic passed\n" << std::flush;
    return 0;
  } catch (const ClaudeSetupFailure& e) {
    message = e.message;
  } catch (const std::exception& e) {
    // Other standard exceptions report their what() text, still with status 1. Exceptions that do
    // not derive from std::exception are not caught here.
    message = e.what();
  }
  err << "Claude Code release diagnostic failed: " << message << "\n";
  return 1;
}

}  // namespace setupapp
