// The plain POSIX forms of base/sys.h: what macOS offers, and what Linux
// builds with OLVENRAY_POSIX_FORMS to test it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/sys.h"

namespace base::sys {
namespace {

// The flags are set between creation and use; a spawn fence keeps a child
// from starting in between (creation holds the lock shared).
bool CloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

std::shared_mutex& DescriptorLock() {
  static std::shared_mutex mu;
  return mu;
}

bool NonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

bool Pipe(UniqueFd* read_end, UniqueFd* write_end, bool nonblocking) {
  std::shared_lock<std::shared_mutex> making(DescriptorLock());
  int p[2];
  if (::pipe(p) != 0) return false;
  UniqueFd r(p[0]), w(p[1]);
  if (!CloseOnExec(r.get()) || !CloseOnExec(w.get())) return false;
  if (nonblocking && (!NonBlocking(r.get()) || !NonBlocking(w.get()))) return false;
  *read_end = std::move(r);
  *write_end = std::move(w);
  return true;
}

UniqueFd Socket(int domain, int type, int protocol) {
  std::shared_lock<std::shared_mutex> making(DescriptorLock());
  UniqueFd fd(::socket(domain, type, protocol));
  if (fd.valid() && !CloseOnExec(fd.get())) return UniqueFd();
  return fd;
}

SpawnFence::SpawnFence() { DescriptorLock().lock(); }
SpawnFence::~SpawnFence() { DescriptorLock().unlock(); }

UniqueFd ProcessExitFd(pid_t) { return UniqueFd(); }

// A self-pipe: the byte written stays unread, so the read end stays readable.
Waker::Waker() {
  if (!Pipe(&read_, &write_, true)) {
    read_.reset();
    write_.reset();
  }
}

void Waker::Wake() const {
  const char one = 1;
  (void)!::write(write_.get(), &one, 1);
}

bool UnnamedFilesSupported() { return false; }

UniqueFd OpenUnnamedFile(const std::string&, mode_t) {
  errno = EOPNOTSUPP;
  return UniqueFd();
}

bool LinkUnnamedFile(int, const std::string&) {
  errno = EOPNOTSUPP;
  return false;
}

void StartWriteback(int, off_t, off_t) {}

bool AckAtOnceSupported() { return false; }

bool AckAtOnce(int) {
  errno = EOPNOTSUPP;
  return false;
}

void ShareOneHeap() {}

void ReturnFreeMemory() {}

}  // namespace base::sys
