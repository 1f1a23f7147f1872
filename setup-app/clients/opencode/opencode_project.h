#pragma once
// OpenCode is connected per project folder. For the model on this Mac a
// connection writes four files as one transaction, undone when any write
// fails: the provider entry in the project's "opencode.json", the project
// launcher ".cache/opencode/bin/opencode" (it starts this app's
// "--project-opencode" mode), the PATH prefix of VS Code's integrated
// terminal in ".vscode/settings.json", and the private project record naming
// the device grant. A Terminal launcher beside the record is written on
// request. An organisation's model needs only "opencode.json". No
// credential ever enters these files: the providers name an environment
// variable that the launch modes fill.
//
// Paths are absolute. Failures are thrown: ClaudeSetupFailure with the
// owner's text, or PlatformFailure for a file or JSON error passed up.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace setupapp {

// The settings with the "olvenray-local" provider (device grant) for the
// model and the contract of the compatibility object, and "model" pointing
// at it. Touches no file.
base::json::Value localOpenCodeSettings(const base::json::Value& settings, const std::string& model,
                                        const std::optional<base::json::Value>& compatibility);
// The settings with the "olvenray" provider (team grant) for the model.
base::json::Value teamOpenCodeSettings(const base::json::Value& settings, const std::string& model);

// "opencode.json", read and written as every settings file is.
base::json::Value readOpenCodeSettings(const std::string& file);
void saveOpenCodeSettings(const base::json::Value& settings, const std::string& file);

// A project's ".vscode/settings.json", read as JSON5 (an empty object when
// there is none) to be written back as JSON with every number as written; a
// file holding a number JSON cannot hold so (Infinity, NaN, 0x1F, .5, ...)
// is refused rather than changed.
base::json::Value readOpenCodeEditorSettings(const std::string& file);
// The VS Code settings with the project launcher's folder in front of the
// integrated terminal's PATH (unless it is one of its pieces already).
base::json::Value openCodeEditorSettings(const base::json::Value& settings, const std::string& project);

// The project launcher's text; it names the installed app wherever this one
// runs from.
std::string projectOpenCodeWrapper(const std::string& project);
// Installs the project launcher, then writes the VS Code settings.
void installOpenCodeProjectLaunch(const std::string& project, const base::json::Value& editorSettings);

// The project folder as standardised with its links resolved (as far as it
// exists): the one spelling of a project that its record names.
std::string resolvedOpenCodeProject(const std::string& project);
// This user's home folder ($HOME; "" when there is none).
std::string currentHomeDirectory();
// The project record's path below home.
std::string openCodeProjectFile(const std::string& project, const std::string& home = currentHomeDirectory());
// Writes the project record for the device grant.
void saveOpenCodeProject(const std::string& project, const std::string& grant,
                         const std::string& home = currentHomeDirectory());

// Test seam: runs before the restore of a failed transaction.
struct OpenCodeTransactionHooks {
  std::function<void()> beforeRestore;
};
// Writes opencode.json, the launcher, the VS Code settings and the record;
// when a write fails, puts every file back as it was and fails with a
// message saying whether that worked.
void configureOpenCodeProject(const std::string& project, const std::string& grant,
                              const base::json::Value& settings, const base::json::Value& editor,
                              const std::string& home, const OpenCodeTransactionHooks& hooks = {});

// Writes the project's Terminal launcher (".command" beside its record) and
// returns its path.
std::string openCodeTerminalLauncher(const std::string& project, const std::string& home = currentHomeDirectory());

}  // namespace setupapp
