/*
 * Implements bounded reads, atomic, exclusive and whole-file writes, path cleaning, errno-carrying
 * errors and an flock lock. An atomic write first runs RemoveLeftovers, then FilledCopy builds a
 * filled copy beside the target, then rename puts it over the target and the directory is fsynced.
 * FilledCopy tries an unnamed file linked under a temporary name where the platform allows, and
 * otherwise an O_EXCL named file. Each copy's writer holds an exclusive flock on it until after
 * the rename. A cleaner unlinks only copies it can lock without waiting that still carry the name
 * it found, so a running writer's copy survives.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/sys.h"

namespace base {
namespace {

// Adds the errno to an ordinary error value; ErrnoOf finds it anywhere in a cause chain through
// dynamic_cast.
class ErrnoErrorValue : public ErrorValue {
 public:
  ErrnoErrorValue(std::string msg, int err, Error cause = nullptr)
      : ErrorValue(std::move(msg), std::move(cause)), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

// One generator per thread, seeded once from std::random_device, so threads share no generator
// state; the text is a decimal 64-bit draw, at most 20 digits.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

// The names of a target's temporary copies: by default ".<name>.tmp-<number>",
// the number a decimal 64-bit value; nothing else counts as one.
struct TempName {
  // Includes the folder, so it serves both for creating copies and, after its last component is
  // cut off, for matching bare directory entries.
  std::string prefix;  // the folder's path included
  std::string suffix;
  bool uuid = false;

  // Example: path "/d/key" with default options gives prefix "/d/.key.tmp-" and an empty suffix; a
  // given temp_prefix is also joined onto the target's folder.
  TempName(const std::string& path, const AtomicWriteOptions& options) : suffix(options.temp_suffix) {
    const std::string name = options.temp_prefix.empty() ? "." + Basename(path) + ".tmp-" : options.temp_prefix;
    prefix = JoinPath(Dirname(path), name);
    uuid = options.unique == AtomicWriteOptions::Unique::kUUID;
  }
  // For messages.
  std::string Pattern() const { return prefix + "*" + suffix; }
  // Each call draws a new unique part; with kUUID a failure to make a UUID comes back as the error
  // instead of a name.
  Result<std::string> Fresh() const {
    if (!uuid) return prefix + RandomSuffix() + suffix;
    auto id = NewUUID(/*upper=*/true);
    if (!id.ok()) return id.error();
    return prefix + *id + suffix;
  }
  // Whether entry, a name in the folder, is one of these.
  bool Matches(std::string_view entry) const {
    // readdir gives bare names, so only the prefix's last component is compared; with no slash,
    // find_last_of gives npos and npos + 1 wraps to 0, keeping the whole prefix.
    const std::string_view start = std::string_view(prefix).substr(prefix.find_last_of('/') + 1);
    // The "<=" demands at least one character between prefix and suffix, so an entry that is only
    // prefix plus suffix never matches.
    if (entry.size() <= start.size() + suffix.size() || entry.substr(0, start.size()) != start ||
        entry.substr(entry.size() - suffix.size()) != suffix) {
      return false;
    }
    const std::string_view unique = entry.substr(start.size(), entry.size() - start.size() - suffix.size());
    if (uuid) return IsUUID(unique, UUIDCase::kUpper);
    // A decimal 64-bit value has at most 20 digits; a longer unique part, or one with any
    // non-digit, is not taken for a copy.
    if (unique.size() > 20) return false;
    for (char c : unique) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
};

// Whether fd is still the file that path names.
bool StillNamed(int fd, const std::string& path) {
  // Equal device and inode mean the descriptor still is the file at path; lstat keeps a symbolic
  // link put in its place from matching its target.
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A filled temporary copy beside the target. Its writer holds it locked
// until it is renamed and closed, so no cleaner takes it for a leftover.
struct TempCopy {
  // Holds the exclusive flock; closing it drops the lock.
  UniqueFd fd;
  std::string name;
};

// Each name clash (EEXIST) uses one try.
constexpr int kNameTries = 8;

#ifdef OLVENRAY_TEST_HOOKS
// Test builds only: forces FilledCopy to skip unnamed copies.
std::atomic<bool> named_temporaries_only{false};
std::function<void(const std::string&)>& BeforeRename() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
#endif

// fchmod comes first so the copy has exactly mode before any data lands; with sync the data
// reaches storage before the copy can be renamed into place.
Error Fill(int fd, const std::string& name, std::string_view data, mode_t mode, bool sync) {
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd, mode) != 0) return ErrnoError("chmod", name, errno);
  if (auto err = WriteAll(fd, data, name)) return err;
  if (sync && ::fsync(fd) != 0) return ErrnoError("fsync", name, errno);
  return nullptr;
}

// The copy is written unnamed and only linked under a temporary name once
// whole, so a writer cut short leaves no file behind. Nothing (and no
// error) when the file system has no unnamed files or one cannot be linked.
Result<std::optional<TempCopy>> UnnamedCopy(const std::string& dir, const TempName& names, std::string_view data,
                                            mode_t mode, bool sync) {
  // errno is read right after a failed open, before any other call can change it.
  UniqueFd fd = sys::OpenUnnamedFile(dir, mode);
  if (!fd.valid()) {
    // These errno values mean no unnamed file is available here; the empty optional sends
    // FilledCopy to NamedCopy rather than failing.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<TempCopy>();
    return ErrnoError("open", names.Pattern(), errno);
  }
  // A failed fill returns while the file is still unnamed, so closing fd leaves nothing on disk.
  if (auto err = Fill(fd.get(), names.Pattern(), data, mode, sync)) return err;
  ::flock(fd.get(), LOCK_EX);
  // The lock is taken before the copy has any name, so no cleaner can ever lock it while this
  // writer holds it.
  for (int i = 0; i < kNameTries; ++i) {
    auto fresh = names.Fresh();
    if (!fresh.ok()) return fresh.error();
    std::string name = std::move(*fresh);
    // On success the locked descriptor moves into the returned copy together with its name.
    if (sys::LinkUnnamedFile(fd.get(), name)) return std::optional<TempCopy>(TempCopy{std::move(fd), std::move(name)});
    // Any link failure other than a name clash falls back to a named copy instead of an error.
    if (errno != EEXIST) return std::optional<TempCopy>();
  }
  // Eight clashes in a row also fall back to a named copy.
  return std::optional<TempCopy>();
}

// Creates a fresh name with O_EXCL, locks it, checks it was not removed meanwhile, then fills it;
// a removed copy costs one try.
Result<TempCopy> NamedCopy(const TempName& names, std::string_view data, mode_t mode, bool sync) {
  for (int i = 0; i < kNameTries; ++i) {
    auto fresh = names.Fresh();
    if (!fresh.ok()) return fresh.error();
    std::string name = std::move(*fresh);
    // O_EXCL fails with EEXIST on a taken name, so an existing file is never opened and
    // overwritten; the umask may trim mode here, which Fill then restores.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return ErrnoError("open", name, errno);
    }
    ::flock(fd.get(), LOCK_EX);
    // A cleaner may have taken it for a leftover before it was locked.
    if (!StillNamed(fd.get(), name)) continue;
    // A failed fill unlinks the named copy so no partial file is left beside the target.
    if (auto err = Fill(fd.get(), name, data, mode, sync)) {
      ::unlink(name.c_str());
      return err;
    }
    return TempCopy{std::move(fd), std::move(name)};
  }
  // Every try clashed: reported as EEXIST against the name pattern.
  return ErrnoError("open", names.Pattern(), EEXIST);
}

}  // namespace

// Sentinels: callers compare by identity with == or Is, never by text.
const Error ErrLockHeld = NewError("lock is held by another process");
const Error ErrAtomicReplace = NewError("cannot replace the file");
const Error ErrLockOpen = NewError("cannot open lock file");

// Loops because write may take fewer bytes than asked; EINTR retries, any other failure returns
// with errno. Empty data makes no write call and gives no error.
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
  // Example: ("open", "/x", ENOENT) gives "open /x: " followed by the system's text for ENOENT,
  // with no cause.
  return std::make_shared<const ErrnoErrorValue>(op + " " + path + ": " + std::strerror(err), err);
}

int ErrnoOf(const Error& err) {
  // Walks err then its causes in order and returns the first errno found, so an error wrapping an
  // ErrnoError still reports it; no errno anywhere gives 0.
  for (const ErrorValue* e = err.get(); e; e = e->Cause().get()) {
    if (auto* ee = dynamic_cast<const ErrnoErrorValue*>(e)) return ee->err();
  }
  return 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

namespace {

// Reads fd to its end, or to limit bytes when limit > 0; closes it.
Result<std::string> ReadOpenFile(UniqueFd fd, const std::string& path, size_t limit) {
  // Example: limit 100000 reads at most 65536, then at most 34464, then stops without another
  // read; n == 0 is end of file. The descriptor, owned by value, closes on return.
  std::string out;
  char buf[65536];
  while (limit == 0 || out.size() < limit) {
    size_t want = sizeof buf;
    if (limit) want = std::min(want, limit - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  return ReadOpenFile(std::move(fd), path, limit);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, bool follow_links) {
  // Non-blocking, so opening a FIFO with no writer returns at once.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  // Without follow_links, O_NOFOLLOW makes a final symbolic link fail with ELOOP; lstat tells that
  // case apart from other ELOOP causes to give the clearer text.
  if (!fd.valid()) {
    // Saved first, since lstat may overwrite errno.
    const int err = errno;
    struct stat link;
    if (err == ELOOP && !follow_links && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Error(std::make_shared<const ErrnoErrorValue>("open " + path + ": is a symbolic link", err));
    }
    return ErrnoError("open", path, err);
  }
  struct stat st;
  // fstat checks the descriptor, not the path, so the test applies to the very file that would be
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return NewError("open " + path + ": not a regular file");
  // Here limit 0 reads nothing, unlike ReadFile where 0 means no bound.
  if (limit == 0) return std::string();
  return ReadOpenFile(std::move(fd), path, limit);
}

// Recurses toward the root until an existing directory; Dirname of "/" is "/" and of "." is ".",
// which stops the recursion. An existing non-directory gives ENOTDIR.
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
    // EEXIST from a concurrent creator is accepted only if a directory now stands there.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return ErrnoError("mkdir", path, errno);
  }
  // mkdir applies the umask; the mode asked for is the mode wanted.
  ::chmod(path.c_str(), mode);
  return nullptr;
}

Error FsyncDir(const std::string& dir) {
  // An empty dir means the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("fsync", dir, e);
  return nullptr;
}

namespace {
// Collects matches first and acts only after closedir, so unlinking does not disturb the scan; an
// unreadable directory removes nothing.
void RemoveLeftovers(const std::string& path, const TempName& names) {
  const std::string dir = Dirname(path);
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (names.Matches(e->d_name)) found.push_back(JoinPath(dir, e->d_name));
    }
    ::closedir(d);
  }
  for (const std::string& name : found) {
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // Skips what cannot be opened, is not a regular file (O_NOFOLLOW refuses links), or belongs to
    // another effective user; O_NONBLOCK keeps a FIFO from blocking the open.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A copy whose writer still runs is locked by it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Locked without waiting and still under the same name: only then is it unlinked; the lock
    // drops when fd closes.
    if (StillNamed(fd.get(), name)) ::unlink(name.c_str());
  }
}

// A filled copy beside path, once the leftovers of earlier writers are
// gone: unnamed until whole where the platform allows, else named.
Result<TempCopy> FilledCopy(const std::string& path, const TempName& names, std::string_view data, mode_t mode,
                            bool sync) {
  // Cleaning runs before this call's own copy exists, so that copy is never a candidate.
  RemoveLeftovers(path, names);
  const std::string dir = Dirname(path);
  bool unnamed = sys::UnnamedFilesSupported();
#ifdef OLVENRAY_TEST_HOOKS
  unnamed = unnamed && !named_temporaries_only.load();
#endif
  // An unnamed attempt that returns an error stops the write; one that returns nothing falls
  // through to a named copy.
  if (unnamed) {
    auto made = UnnamedCopy(dir, names, data, mode, sync);
    if (!made.ok()) return made.error();
    if (*made) return std::move(**made);
  }
  return NamedCopy(names, data, mode, sync);
}
}  // namespace

void RemoveAtomicWriteLeftovers(const std::string& path) { RemoveAtomicWriteLeftovers(path, AtomicWriteOptions{}); }

void RemoveAtomicWriteLeftovers(const std::string& path, const AtomicWriteOptions& options) {
  RemoveLeftovers(path, TempName(path, options));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode, AtomicWriteOptions{});
}

// The copy stays locked through the rename and until fd.reset, so no cleaner can unlink it in
// between.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWriteOptions& options) {
  auto copy = FilledCopy(path, TempName(path, options), data, mode, options.sync);
  if (!copy.ok()) return copy.error();
#ifdef OLVENRAY_TEST_HOOKS
  if (BeforeRename()) BeforeRename()(copy->name);
#endif
  // rename replaces path atomically within its folder; on failure the copy is unlinked and the
  // error's cause is ErrAtomicReplace, so Is(err, ErrAtomicReplace) holds.
  if (::rename(copy->name.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(copy->name.c_str());
    return std::make_shared<const ErrnoErrorValue>("rename " + path + ": " + std::strerror(e), e, ErrAtomicReplace);
  }
  copy->fd.reset();
  if (!options.sync) return nullptr;
  Error err = FsyncDir(Dirname(path));
  // With folder_sync_required false, a failed folder flush is dropped because the new file is
  // already in place.
  return options.folder_sync_required ? err : nullptr;
}

// Truncates before writing, so a reader or a crash midway can see a short file; mode applies only
// on creation, trimmed by the umask.
Error WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = WriteAll(fd, data, path);
  // A close failure is reported only when writing succeeded, so the first error wins.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  return err;
}

Error WritePlainFile(const std::string& path, std::string_view data) { return WriteFileInPlace(path, data, 0644); }

Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  // The umask must not take away what the mode asks for.
  Error err = ::fchmod(fd, mode) == 0 ? nullptr : ErrnoError("chmod", path, errno);
  if (!err) err = WriteAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("fsync", path, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  if (err) return err;
  // The folder is flushed so the new entry itself survives a crash.
  return FsyncDir(Dirname(path));
}

// Builds the copy with the default naming and always synced, then links rather than renames.
Error CreateFileWhole(const std::string& path, std::string_view data, mode_t mode) {
  auto copy = FilledCopy(path, TempName(path, AtomicWriteOptions{}), data, mode, true);
  if (!copy.ok()) return copy.error();
  // link(2), unlike rename(2), never replaces: creation stays exclusive.
  Error err = ::link(copy->name.c_str(), path.c_str()) == 0 ? nullptr : ErrnoError("link", path, errno);
  ::unlink(copy->name.c_str());
  // The temporary name goes whether link worked or not; after a success path is the copy's second
  // link, so the data stays under path alone.
  copy->fd.reset();
  if (err) return err;
  return FsyncDir(Dirname(path));
}

// Examples: "a" gives ".", "/a" gives "/", "a/b/" gives "a/b", and "/a//b" gives "/a" after
// cleaning.
std::string Dirname(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return CleanPath(path.substr(0, pos));
}

// Trailing slashes go first: "a/b/" gives "b"; "/" stays "/"; "" stays "".
std::string Basename(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// An empty side is ignored; both empty gives "." through CleanPath.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

// Example: "a/./b/../../.." gives "..": b and a are popped, then the last ".." stays since the
// path is relative; "/../x" gives "/x" because ".." at the root is dropped.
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
      // ".." removes a real name but stacks on an earlier ".." in a relative path.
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

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The self-move guard keeps Release from closing the descriptor being moved.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

// Unlock before close; fd_ = -1 makes a second Release do nothing.
void FileLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  // Opened O_RDWR and created 0600 if missing, with the umask applied; this code never unlinks it,
  // so every holder locks the same inode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Wrap keeps the open error's text while Is(err, ErrLockOpen) holds.
  if (fd < 0) return Wrap(Text(ErrnoError("open", path, errno)), ErrLockOpen);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // With LOCK_NB, EWOULDBLOCK means another holder has it; the sentinel itself is returned so
    // callers can compare by identity.
    if (e == EWOULDBLOCK) return ErrLockHeld;
    return ErrnoError("flock", path, e);
  }
  FileLock lock;
  lock.fd_ = fd;
  return lock;
}

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
// Test builds only.
void SetNamedTemporariesOnly(bool on) { named_temporaries_only = on; }
void SetBeforeAtomicRename(std::function<void(const std::string& copy)> hook) { BeforeRename() = std::move(hook); }
}  // namespace testhooks
#endif

}  // namespace base
