#pragma once
// Where the agent log goes: standard error, or the bounded rotating file.
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace deviceagent {

constexpr int64_t kLogMaxBytes = 1048576;
constexpr int kLogBackups = 7;

// Empty path: nothing changes and no writer is returned. Otherwise the
// rotating file becomes the agent log's destination and is returned so the
// caller can close it; on error the destination stays standard error.
base::Result<std::shared_ptr<base::RotatingLogWriter>> configureAgentLogging(const std::string& path);

}  // namespace deviceagent
