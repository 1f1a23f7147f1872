#pragma once
// The release diagnostic: "--claude-release-diagnostic SETTINGS PROJECT"
// runs the whole Claude Code verification, compaction check included,
// against a real installation, with no window.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "setup-app/clients/claude/claude_checks.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

// Nothing when the words (word 0 the program path) are not the diagnostic's;
// else its exit status: 0 every stage passed (one "passed: " line each, then
// the closing line on out), 1 a failure (one line on err), 2 a usage error.
std::optional<int> runClaudeReleaseDiagnosticCLIIfRequested(
    const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
    const ClaudeVerification& how = defaultClaudeVerification());

}  // namespace setupapp
