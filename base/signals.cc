#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/sys.h"

namespace base {
namespace {

// One pipe for the life of the process: a handler still running on another
// thread when a SignalContext ends must never write to a closed (or reused)
// descriptor.
int g_pipe[2] = {-1, -1};
std::mutex g_mu;  // guards the pipe's creation and g_active
bool g_active = false;

// A byte no signal number takes: the reader's order to end.
constexpr unsigned char kQuit = 0;

void OnSignal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe already holds a wake-up; nothing is lost by dropping this.
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Drops whatever earlier signals or orders the pipe still holds.
void Drain(int fd) {
  unsigned char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void SetBrokenPipeAction(void (*action)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace

void IgnoreBrokenPipes() { SetBrokenPipeAction(SIG_IGN); }
void DefaultBrokenPipes() { SetBrokenPipeAction(SIG_DFL); }

Result<std::unique_ptr<SignalContext>> SignalContext::Start(const ContextPtr& parent, const std::vector<int>& signals) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_active) return NewError("signal handling is already taken");
  if (g_pipe[0] < 0) {
    UniqueFd r, w;
    if (!sys::Pipe(&r, &w, true)) return ErrnoError("pipe", "signal pipe", errno);
    g_pipe[0] = r.release();
    g_pipe[1] = w.release();
  }
  Drain(g_pipe[0]);

  std::unique_ptr<SignalContext> sc(new SignalContext());
  auto [ctx, cancel] = Context::WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  sc->received_ = std::make_shared<std::atomic<int>>(0);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Calls that a signal interrupts go on as if none had come.
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) != 0) {
      const int e = errno;
      for (auto& [s, o] : sc->old_) ::sigaction(s, &o, nullptr);
      return ErrnoError("sigaction", "signal " + std::to_string(sig), e);
    }
    sc->old_.emplace_back(sig, old);
  }
  g_active = true;

  sc->reader_ = std::make_unique<TaskGroup>(Context::Background());
  const int rfd = g_pipe[0];
  sc->reader_->Go([rfd, cancel = cancel, received = sc->received_](const ContextPtr&) -> Error {
    for (;;) {
      struct pollfd p {rfd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return nullptr;
      unsigned char b = 0;
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || b == kQuit) return nullptr;
      int none = 0;
      received->compare_exchange_strong(none, b);
      cancel();
    }
  });
  return sc;
}

SignalContext::~SignalContext() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [sig, old] : old_) ::sigaction(sig, &old, nullptr);
  // The order to end; should the pipe be full, one byte is read at a time
  // until there is room.
  const unsigned char quit = kQuit;
  while (::write(g_pipe[1], &quit, 1) != 1 && (errno == EAGAIN || errno == EINTR)) {
    struct pollfd p {g_pipe[1], POLLOUT, 0};
    (void)::poll(&p, 1, 10);
  }
  reader_.reset();
  g_active = false;
}

int SignalContext::received() const { return received_ ? received_->load() : 0; }

}  // namespace base
