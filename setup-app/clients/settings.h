#pragma once
// The coding tools' JSON settings files: one reader and one atomic writer
// for every settings or record file of the client connections, and the two
// builders of Claude Code's project settings.
#include <optional>
#include <string>

#include "base/json.h"
#include "product/product.h"
#include "setup-app/clients/contract.h"
#include "setup-app/core/failures.h"

namespace setupapp {

// The settings object at the absolute path, or an empty object when nothing
// is there. Throws ClaudeSetupFailure (links, oversized files, a top level
// that is not an object or not a regular file) or PlatformFailure.
base::json::Value readClaudeSettings(const std::string& path);

// Settings text as JSON the way the reader takes it: an object or an array
// at the top level (a bare scalar, broken or too deeply nested JSON throws
// PlatformFailure). Numbers are kept as their text where the writer would
// change them (base::json::Numbers::kKeepText), so they are saved as read.
base::json::Value parseSettingsText(const std::string& text);

// The bytes of the settings file at the absolute path exactly as they are,
// or nothing when no file is there: the copy a flow keeps to see whether the
// file changed before it writes. Refuses what readClaudeSettings refuses
// short of parsing.
std::optional<std::string> readClaudeSettingsBytes(const std::string& path);

// Replaces the file at the absolute path with the object, pretty-printed
// with sorted keys, mode 0600, by one rename: readers see the old file or
// the whole new one. Throws ClaudeSetupFailure or PlatformFailure.
void saveClaudeSettings(const base::json::Value& settings, const std::string& file);

// Claude Code's project settings for the model on this Mac (a device
// grant) and for an organisation's model (a team grant): the settings as
// read with the connection merged in. Throw ClaudeSetupFailure.
base::json::Value claudeSettings(const base::json::Value& settings, const std::string& grant,
                                 const std::string& model, const ClientContract& contract,
                                 const std::string& executable);
base::json::Value teamClaudeSettings(const base::json::Value& settings, const std::string& grant,
                                     const std::string& model, const std::string& executable);

// Where the running app must lie for a device grant.
using product::kInstalledSetupExecutable;

}  // namespace setupapp
