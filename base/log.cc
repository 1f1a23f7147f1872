/*
 * Writes log records to a replaceable sink, standard error by default or a size-rotated file.
 * Logger formats each message with a local-time prefix and a final newline outside its lock, then
 * passes it to the sink under its mutex, so records do not interleave and a sink swap cannot
 * happen during a write. RotatingLogWriter is built through Create, which checks its settings and
 * opens the file. Each Write checks the file's size and shifts the numbered backups before
 * appending. Close marks the writer closed, after which every Write fails.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/files.h"

namespace base {
namespace {

class StderrLogSink : public LogSink {
 public:
  Error Write(std::string_view record) override { return WriteAll(2, record, "/dev/stderr"); }
};

std::string FormatRecord(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char prefix[64];
  // The prefix is the local date and time to the second followed by a blank, e.g. a year of four
  // digits, then two-digit month, day, hour, minute and second.
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string record = prefix;
  record.append(message);
  // A message already ending in a newline gets no second one; an empty message becomes a prefix
  // and a newline.
  if (message.empty() || message.back() != '\n') record += '\n';
  return record;
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  // One shared stderr sink for the whole process, created on first use in a thread-safe way by the
  // function-local static.
  static const std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
  return sink;
}

Logger& Logger::Default() {
  // Never destroyed: other threads may still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::SetSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  // Passing null restores standard error, so sink_ is never null and Print can call it without a
  // check.
  sink_ = sink ? std::move(sink) : StderrSink();
}

std::shared_ptr<LogSink> Logger::sink() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sink_;
}

void Logger::Print(std::string_view message) {
  // Formatting happens before taking the lock so the time and string work do not hold other
  // loggers up.
  std::string record = FormatRecord(message);
  std::lock_guard<std::mutex> lock(mu_);
  (void)sink_->Write(record);  // a log that cannot be written has nowhere to say so
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  // Exit at once: no destructors, no atexit handlers, the log file left to
  // the operating system. Only stdio's own buffer is handed over first.
  std::fflush(stdout);
  std::_Exit(1);
}

Result<std::shared_ptr<RotatingLogWriter>> RotatingLogWriter::Create(const std::string& path, int64_t max_bytes,
                                                                      int backups) {
  if (path.empty() || max_bytes <= 0 || backups <= 0) return NewError("log rotation configuration is invalid");
  if (auto err = MkdirAll(Dirname(path), 0750)) return WrapPrefix("create log directory", err);
  auto w = std::shared_ptr<RotatingLogWriter>(new RotatingLogWriter());
  w->path_ = path;
  w->max_bytes_ = max_bytes;
  w->backups_ = backups;
  if (auto err = w->Open()) return err;
  return w;
}

Error RotatingLogWriter::Open() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return WrapPrefix("open agent log", ErrnoError("open", path_, errno));
  fd_ = fd;
  return nullptr;
}

Error RotatingLogWriter::Rotate() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return ErrnoError("close", path_, errno);
  auto numbered = [this](int i) { return path_ + "." + std::to_string(i); };
  // With backups of 3 the oldest file path.3 is removed, then path.2 becomes path.3 and path.1
  // becomes path.2; ENOENT is ignored because a backup may not exist yet.
  for (int i = backups_; i >= 1; --i) {
    if (i == backups_) {
      if (std::remove(numbered(i).c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", numbered(i), errno);
    } else if (::rename(numbered(i).c_str(), numbered(i + 1).c_str()) != 0 && errno != ENOENT) {
      return ErrnoError("rename", numbered(i), errno);
    }
  }
  // After the shift the current file becomes path.1 and Open creates a fresh, empty path.
  if (::rename(path_.c_str(), numbered(1).c_str()) != 0 && errno != ENOENT) {
    return ErrnoError("rename", path_, errno);
  }
  return Open();
}

Error RotatingLogWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrnoError("write", path_, EBADF);
  if (fd_ < 0) {
    // A rotation failed earlier: try the file again, and never drop the
    // record while standard error is there to take it.
    if (Open()) return WriteAll(2, record, "/dev/stderr");
  } else {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoError("stat", path_, errno);
    // Rotation comes before the write, so a file stays at or below max_bytes unless a single
    // record is larger than it.
    if (st.st_size + static_cast<int64_t>(record.size()) > max_bytes_) {
      // When Rotate fails, fd_ may still be -1; reopening is tried once before falling back to
      // standard error, and if the reopen works the record goes to the new file below.
      if (Rotate() && fd_ < 0 && Open()) return WriteAll(2, record, "/dev/stderr");
    }
  }
  return WriteAll(fd_, record, path_);
}

Error RotatingLogWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // closed_ is set even if close fails, so later writes fail rather than reach a descriptor that
  // may have been reused.
  closed_ = true;
  if (fd_ < 0) return nullptr;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return ErrnoError("close", path_, errno);
  return nullptr;
}

}  // namespace base
