#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace base {
namespace {

class ErrnoErrorValue : public ErrorValue {
 public:
  ErrnoErrorValue(std::string msg, int err) : ErrorValue(std::move(msg), nullptr), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

}  // namespace

const Error ErrLockHeld = NewError("lock is held by another process");
const Error ErrLockOpen = NewError("cannot open lock file");

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return nullptr;
}

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return std::make_shared<const ErrnoErrorValue>(op + " " + path + ": " + std::strerror(err), err);
}

int ErrnoOf(const Error& err) {
  for (const ErrorValue* e = err.get(); e; e = e->Cause().get()) {
    if (auto* ee = dynamic_cast<const ErrnoErrorValue*>(e)) return ee->err();
  }
  return 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (limit == 0 || out.size() < limit) {
    size_t want = sizeof buf;
    if (limit) want = std::min(want, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return nullptr;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = Dirname(path);
  if (parent != path) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return ErrnoError("mkdir", path, errno);
  }
  // mkdir applies the umask; the mode asked for is the mode wanted.
  ::chmod(path.c_str(), mode);
  return nullptr;
}

Error FsyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("fsync", dir, e);
  return nullptr;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode, AtomicWriteOptions{});
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWriteOptions& options) {
  std::string dir = Dirname(path);
  std::string prefix = options.temp_prefix.empty() ? "." + Basename(path) + ".tmp-" : options.temp_prefix;
  std::string tmp = JoinPath(dir, prefix + RandomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", tmp, errno));
  if (auto err = WriteAll(fd, data, tmp)) return fail(err);
  if (options.sync && ::fsync(fd) != 0) return fail(ErrnoError("fsync", tmp, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", path, e);
  }
  return options.sync ? FsyncDir(dir) : nullptr;
}

Error WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = WriteAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  return err;
}

Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  // The umask must not take away what the mode asks for.
  Error err = ::fchmod(fd, mode) == 0 ? nullptr : ErrnoError("chmod", path, errno);
  if (!err) err = WriteAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("fsync", path, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  if (err) return err;
  return FsyncDir(Dirname(path));
}

std::string Dirname(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return CleanPath(path.substr(0, pos));
}

std::string Basename(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap(Text(ErrnoError("open", path, errno)), ErrLockOpen);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ErrLockHeld;
    return ErrnoError("flock", path, e);
  }
  FileLock lock;
  lock.fd_ = fd;
  return lock;
}

}  // namespace base
