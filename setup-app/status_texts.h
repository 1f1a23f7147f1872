#pragma once
// The owner's texts for machine status words: the status codes of model
// hosts and client connections, and the device agent's status record on
// this Mac, which counts only while it is current.
#include <optional>
#include <string>

#include "base/time.h"

namespace setupapp {

// Advice for a host or connection status code; unknown codes get the
// general "settings are unchanged" advice.
std::string hostStatusMessage(const std::string& code);

// The status line for the device agent's status record (the file's bytes,
// or nothing when it could not be read). A record that is missing, larger
// than 2048 bytes, malformed, dated in the future or older than 60 s (except
// "completion_unknown") reads as the "runtime unavailable" advice.
std::string localHostRecoveryMessage(const std::optional<std::string>& data,
                                     base::SysTime now = std::chrono::system_clock::now());

// The status file's bytes: at most one byte more than a record may hold, of
// a regular file only (never a link, FIFO or device); nothing otherwise.
std::optional<std::string> readAgentStatusFile(const std::string& path);

}  // namespace setupapp
