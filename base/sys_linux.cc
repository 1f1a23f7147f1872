// The Linux forms of base/sys.h.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/sys.h"

namespace base::sys {

bool Pipe(UniqueFd* read_end, UniqueFd* write_end, bool nonblocking) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return false;
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return true;
}

UniqueFd Socket(int domain, int type, int protocol) { return UniqueFd(::socket(domain, type | SOCK_CLOEXEC, protocol)); }

SpawnFence::SpawnFence() = default;
SpawnFence::~SpawnFence() = default;

UniqueFd ProcessExitFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  return UniqueFd();
}

Waker::Waker() : read_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::Wake() const {
  uint64_t one = 1;
  (void)!::write(read_.get(), &one, sizeof one);
}

bool UnnamedFilesSupported() {
#ifdef O_TMPFILE
  return true;
#else
  return false;
#endif
}

UniqueFd OpenUnnamedFile(const std::string& dir, mode_t mode) {
#ifdef O_TMPFILE
  return UniqueFd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
#else
  errno = EOPNOTSUPP;
  return UniqueFd();
#endif
}

bool LinkUnnamedFile(int fd, const std::string& name) {
  // Through /proc first: linking by the empty path needs a privilege.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

void StartWriteback(int fd, off_t offset, off_t len) {
  (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

bool AckAtOnceSupported() { return true; }

// The switch lasts until the socket next sends data shortly after
// receiving, so it is set after each request goes out.
bool AckAtOnce(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0;
}

void ShareOneHeap() {
#ifdef M_ARENA_MAX
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace base::sys
