/*
 * Builds the rotating log writer with the fixed size and backup limits, and hands it to the
 * default logger only once it exists.
 */
#include "device-agent/agent_log.h"

namespace deviceagent {

base::Result<std::shared_ptr<base::RotatingLogWriter>> configureAgentLogging(const std::string& path) {
  if (path.empty()) return std::shared_ptr<base::RotatingLogWriter>();
  auto writer = base::RotatingLogWriter::Create(path, kLogMaxBytes, kLogBackups);
  // Returning before SetSink leaves the logger's current destination untouched when the file
  // cannot be created.
  if (!writer) return writer.error();
  base::Logger::Default().SetSink(*writer);
  return *writer;
}

}  // namespace deviceagent
