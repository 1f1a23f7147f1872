#pragma once
// Files: whole reads with a bound, atomic replacement, in-place writes,
// directories with modes, non-blocking exclusive locks.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace base {

// Writes all of data to fd, retrying short writes; name is for the error.
Error WriteAll(int fd, std::string_view data, const std::string& name);
// Reads the whole file. With limit > 0 reads at most limit bytes. Only for
// files this code controls: its inputs, /proc, what tests wrote. A FIFO in
// the path's place blocks it.
Result<std::string> ReadFile(const std::string& path, size_t limit = 0);
// The way to read a file that anyone in the user's account can replace
// (state, key and status files, records, settings). Reads at most limit
// bytes of a regular file without ever blocking on what is not one: a FIFO,
// a device or a directory fails at once ("not a regular file"), and so does
// a symbolic link as the last component ("is a symbolic link") unless
// follow_links. Callers pass a bound one past the largest file they accept,
// far above any real one, and refuse a read that reaches it.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit, bool follow_links);
// Creates path and its missing ancestors with mode (existing ones keep theirs).
Error MkdirAll(const std::string& path, mode_t mode);
// Temporary file in the same directory, written, fsynced, renamed over path,
// directory fsynced. The new file gets `mode` whatever the old one had.
// Where the platform has unnamed files the copy gets its temporary name only
// once written, so a writer cut short leaves nothing behind; copies left by
// earlier writers that were cut short are removed first. A failed rename
// removes the copy and is ErrAtomicReplace.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
struct AtomicWriteOptions {
  // The temporary copy's name: temp_prefix, a fresh unique part, then
  // temp_suffix. An empty prefix: "." + the target's name + ".tmp-".
  // Leftovers under this name are removed.
  std::string temp_prefix;
  std::string temp_suffix;
  // The unique part: a decimal 64-bit number, or a random UUID in its
  // canonical upper-case form.
  enum class Unique { kNumber, kUUID };
  Unique unique = Unique::kNumber;
  // Flush the file, and after the rename its directory, to stable storage.
  bool sync = true;
  // When false a failed flush of the directory is no error: the new file is
  // in place, only less sure to survive a crash.
  bool folder_sync_required = true;
};
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWriteOptions& options);
// The rename over the target failed (the error's text says why).
extern const Error ErrAtomicReplace;
// Removes the temporary copies that atomic writes of path cut short left
// beside it (they may hold whole secrets): regular files of ours under
// WriteFileAtomic's own naming that no running writer holds. Readers of
// atomically written files call it before reading.
void RemoveAtomicWriteLeftovers(const std::string& path);
// The same for writes with these options' naming.
void RemoveAtomicWriteLeftovers(const std::string& path, const AtomicWriteOptions& options);
// Creates (mode) or truncates path and writes data in place.
Error WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode);
// A file with nothing private in it (a scratch workspace's), readable by all
// (0644), written in place.
Error WritePlainFile(const std::string& path, std::string_view data);
// Creates path exclusively (fails if it exists) with exactly `mode`, writes,
// fsyncs file and directory. A file created but not completely written stays.
Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);
// Creates path only where nothing is yet (an existing path fails with EEXIST),
// and only whole: the data is written and synced under a temporary name in
// the same directory, linked to path, and the directory synced. A writer cut
// short leaves no partial path behind.
Error CreateFileWhole(const std::string& path, std::string_view data, mode_t mode);
Error FsyncDir(const std::string& dir);

std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
// Lexical clean like Go's filepath.Clean.
std::string CleanPath(const std::string& path);
// Whether a symbolic link stands at path itself, dangling or not. A missing
// item, or one whose attributes cannot be read, is none.
bool IsLink(const std::string& path);

// An error carrying errno, its text like Go's *PathError: "op path: strerror".
Error ErrnoError(const std::string& op, const std::string& path, int err);
// The errno behind an error made by ErrnoError, or 0.
int ErrnoOf(const Error& err);
// True when err was made for ENOENT.
bool IsNotExist(const Error& err);

// Non-blocking exclusive flock on a file that is created (mode 0600) if
// missing and never deleted. Released on destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  // Returns ErrLockHeld when another holder has it.
  static Result<FileLock> TryAcquire(const std::string& path);
  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};
extern const Error ErrLockHeld;  // "lock is held by another process"
// Wrapped by TryAcquire's error when the lock file itself cannot be opened.
extern const Error ErrLockOpen;

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
// Atomic writes name their copy from the start, as where the platform has
// no unnamed files.
void SetNamedTemporariesOnly(bool on);
// Called with the filled copy's name just before it is renamed over the
// target; nullptr removes it.
void SetBeforeAtomicRename(std::function<void(const std::string& copy)> hook);
}  // namespace testhooks
#endif

}  // namespace base
