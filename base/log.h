#pragma once
// The line logger: "2026/01/31 09:05:00 message\n", one write per record, to
// standard error or to a writer set by the program (the rotating log file).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A destination for log records; Write gets one whole record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Error Write(std::string_view record) = 0;
};

// Standard error.
std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  // Process-wide agent log.
  static Logger& Default();
  void SetSink(std::shared_ptr<LogSink> sink);
  std::shared_ptr<LogSink> sink() const;
  // Writes one record; write failures are ignored.
  void Print(std::string_view message);
  // Writes the record and ends the process with status 1, nothing cleaned up.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LogSink> sink_ = StderrSink();
};

inline void LogPrint(std::string_view m) { Logger::Default().Print(m); }
[[noreturn]] inline void LogFatal(std::string_view m) { Logger::Default().Fatal(m); }

// Size-bounded log file: rotated to path.1 .. path.N before a record that
// would take it past maxBytes.
class RotatingLogWriter : public LogSink {
 public:
  static Result<std::shared_ptr<RotatingLogWriter>> Create(const std::string& path, int64_t max_bytes, int backups);
  Error Write(std::string_view record) override;
  Error Close();
  const std::string& path() const { return path_; }

 private:
  Error Open();
  Error Rotate();
  std::string path_;
  int64_t max_bytes_ = 0;
  int backups_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  bool closed_ = false;  // Close was called; later records fail
};

}  // namespace base
