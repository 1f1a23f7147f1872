/*
 * Stores and loads the runtime ownership record as a small JSON file, written with mode 0600.
 * Writing encodes the record and either creates the file exclusively or replaces it atomically.
 * Reading checks the path with lstat and then opens it non-blocking. It confirms by device and
 * inode that the opened file is the one checked, and reads at most kMaxRecordBytes + 1 bytes. It
 * accepts only an exact JSON object with the five known keys whose values pass ValidRecord.
 */
#include "adapters/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/fd.h"
#include "base/files.h"

namespace adapters {
namespace {

// Upper bound on the record file's size; the read buffer holds one byte more than this.
constexpr size_t kMaxRecordBytes = 1024;

bool IsLowerHex64(const std::string& s) {
  static const std::regex kHex("^[a-f0-9]{64}$");
  return std::regex_match(s, kHex);
}

// Device must be 1 to 128 bytes, Plan and Instance 64 lowercase hex digits, State one of three
// words, and PID not negative, so a PID of 0 passes.
bool ValidRecord(const RuntimeOwnership& r) {
  return !r.Device.empty() && r.Device.size() <= 128 && IsLowerHex64(r.Plan) && IsLowerHex64(r.Instance) &&
         (r.State == "starting" || r.State == "running" || r.State == "stopped") && r.PID >= 0;
}

}  // namespace

base::json::Value encodeRuntimeOwnership(const RuntimeOwnership& record) {
  base::json::Value v = base::json::Value::object();
  v["Device"] = record.Device;
  v["Plan"] = record.Plan;
  v["Instance"] = record.Instance;
  v["State"] = record.State;
  v["PID"] = record.PID;
  return v;
}

bool decodeRuntimeOwnership(const base::json::Value& v, RuntimeOwnership& record) {
  return v.is_object() && base::json::GetString(v, "Device", record.Device) &&
         base::json::GetString(v, "Plan", record.Plan) && base::json::GetString(v, "Instance", record.Instance) &&
         base::json::GetString(v, "State", record.State) && base::json::GetInt(v, "PID", record.PID);
}

// create selects exclusive creation, which fails if path exists; otherwise the existing file is
// replaced through a temporary file whose name starts with .runtime-owner-.
base::Error writeRuntimeOwnership(const std::string& path, bool create, const RuntimeOwnership& record) {
  auto data = base::json::Write(encodeRuntimeOwnership(record));
  if (!data) return data.error();
  if (create) return base::WriteFileExclusive(path, *data, 0600);
  return base::WriteFileAtomic(path, *data, 0600, base::AtomicWriteOptions{.temp_prefix = ".runtime-owner-"});
}

base::Result<RuntimeOwnership> ReadRuntimeOwnership(const std::string& path) {
  return readRuntimeOwnership(path, nullptr);
}

base::Result<RuntimeOwnership> readRuntimeOwnership(const std::string& path,
                                                     const std::function<void()>& between_checks) {
  // Built once per process, so every failure of one kind returns the same error value.
  static const base::Error kUnavailable = base::NewError("private ownership evidence unavailable");
  static const base::Error kChanged = base::NewError("ownership evidence changed");
  static const base::Error kReview = base::NewError("runtime ownership requires review");

  struct stat examined;
  if (::lstat(path.c_str(), &examined) != 0) return base::ErrnoError("lstat", path, errno);
  // The mode bits are compared whole: 0600 passes, while 0644 or 0400 give kUnavailable. A symlink
  // also gives kUnavailable, since lstat does not follow it.
  if (!S_ISREG(examined.st_mode) || (examined.st_mode & 07777) != 0600 ||
      examined.st_size > static_cast<off_t>(kMaxRecordBytes)) {
    return kUnavailable;
  }
  if (between_checks) between_checks();
  // Non-blocking, so that a FIFO put in its place cannot hold the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return base::ErrnoError("open", path, errno);
  struct stat opened;
  // A file put at path between lstat and open has another device or inode, so the read is refused.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return kChanged;
  }
  std::string text;
  char buf[kMaxRecordBytes + 1];
  // Reads until end of file or until kMaxRecordBytes + 1 bytes are held in total, retrying any
  // read interrupted by a signal.
  while (text.size() < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReview;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto value = base::json::ParseExact(text);
  if (!value.ok() || !value->is_object()) return kReview;
  // Any key other than the five fields sends the record to review.
  for (const auto& [key, unused] : value->items()) {
    if (key != "Device" && key != "Plan" && key != "Instance" && key != "State" && key != "PID") return kReview;
  }
  RuntimeOwnership record;
  if (!decodeRuntimeOwnership(*value, record) || !ValidRecord(record)) return kReview;
  return record;
}

}  // namespace adapters
