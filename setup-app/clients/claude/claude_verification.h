#pragma once
// Proof that the installed Claude Code, with a project's connection
// settings, does real work against the connected model: one headless run in
// a disposable workspace (read a file, fix a function, write code, tests and
// documentation, run the tests), its event stream and what it left in the
// workspace checked, then the independent and compaction checks.
#include <functional>
#include <string>

#include "base/json.h"
#include "setup-app/clients/claude/claude_checks.h"

namespace setupapp {

// The test command Claude Code is asked to run for the workspace: its path
// unquoted (claudeTemporaryRoot keeps it plain).
std::string claudeTestCommand(const std::string& workspace);

// Runs the whole verification with the settings object (as
// readClaudeSettings returns it) for the project folder, which is never
// written; reports each stage passed ("client_implemented",
// "client_tested", "client_verified", "client_compaction" when asked for).
// The workspace is gone when it returns. Throws ClaudeSetupFailure, or
// PlatformFailure (a file, the interpreter missing).
void verifyClaudeClient(const base::json::Value& settings, const std::string& project, bool includeCompaction,
                        const std::function<void(const std::string& stage)>& passed = nullptr,
                        const ClaudeVerification& how = defaultClaudeVerification());

// The event stream of the workflow run, against the workspace's files.
// Throws ClaudeSetupFailure or PlatformFailure.
void validateClaudeWorkflow(const std::string& transcript, const std::string& workspace, const std::string& nonce);

// The five files the prompt promises, and evidence.json's requirement rows.
void validatePromisedFiles(const std::string& workspace);

// The sandboxed copy of the caller's settings the run gets.
base::json::Value sandboxedClaudeSettings(const base::json::Value& settings, const std::string& workspace,
                                          const std::string& project);

}  // namespace setupapp
