// The HTTP client's open connections, kept between calls.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/http_internal.h"
#include "base/sys.h"

namespace base {

std::unique_ptr<HttpPool::Slot> HttpPool::Take(const std::shared_ptr<const std::string>& ca, Clock::time_point now,
                                               bool plain) {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& idle = idle_[plain];
    if (!idle.empty()) {
      slot = std::move(idle.back());
      idle.pop_back();
    }
  }
  // The cached store keeps every CA added to it: start afresh when the
  // extra CA changed. A connection that shows anything to read while idle
  // was closed by the server (its close alert or end of stream) or is out
  // of step; curl may still take it for alive and write the next request
  // on it. One idle past half of what its server announced may be closed
  // by the server at any moment, perhaps while our request is on the way.
  // Either way the connections are shut, so curl drops them, and the next
  // call opens a new one; the slot and its parsed CA store stay.
  if (slot && slot->ca != ca) slot.reset();
  if (slot && (!Clean(*slot) || Stale(*slot, now))) {
    for (curl_socket_t fd : slot->sockets) ::shutdown(fd, SHUT_RDWR);
    slot->given_up.insert(slot->given_up.end(), slot->sockets.begin(), slot->sockets.end());
    slot->sockets.clear();
    slot->renew = true;
    slot->keep_alive.reset();  // the new connections announce their own
  }
  if (!slot) {
    slot = std::make_unique<Slot>();
    slot->m = curl_multi_init();
    slot->ca = ca;
    slot->plain = plain;
    // Calls of one client go to one or two hosts.
    if (slot->m) curl_multi_setopt(slot->m, CURLMOPT_MAXCONNECTS, 2L);
  }
  return slot;
}

void HttpPool::Give(std::unique_ptr<Slot> slot, Clock::time_point now) {
  if (!slot || !slot->m) return;
  slot->idle_since = now;
  std::lock_guard<std::mutex> lock(mu_);
  auto& idle = idle_[slot->plain];
  if (idle.size() < kMaxIdle) idle.push_back(std::move(slot));
}

curl_socket_t HttpPool::OpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = sys::Socket(address->family, address->socktype, address->protocol).release();
  if (fd != CURL_SOCKET_BAD) {
    static_cast<Slot*>(clientp)->sockets.push_back(fd);
    ++static_cast<Slot*>(clientp)->opened;
  }
  return fd;
}

int HttpPool::CloseSocket(void* clientp, curl_socket_t fd) {
  for (auto* v : {&static_cast<Slot*>(clientp)->sockets, &static_cast<Slot*>(clientp)->given_up}) {
    v->erase(std::remove(v->begin(), v->end(), fd), v->end());
  }
  return ::close(fd);
}

bool HttpPool::Stale(const Slot& slot, Clock::time_point now) {
  // A runtime's calls come in bursts (the checks before a request, then
  // the request); its connection is kept through a burst, not between
  // them, as a server need not announce when it closes an idle one.
  if (slot.plain && now - slot.idle_since >= kLocalIdleReuse) return true;
  // (In milliseconds: half of "timeout=1" is not nothing.)
  return slot.keep_alive && now - slot.idle_since >= std::chrono::milliseconds(*slot.keep_alive) / 2;
}

bool HttpPool::Clean(const Slot& slot) {
  std::vector<pollfd> fds;
  for (curl_socket_t fd : slot.sockets) fds.push_back({fd, POLLIN, 0});
  if (fds.empty()) return true;
  if (::poll(fds.data(), fds.size(), 0) < 0) return false;
  for (const auto& p : fds) {
    if (p.revents != 0) return false;
  }
  return true;
}

namespace http_internal {

MultiLease::MultiLease(HttpPool& pool, const HookSnapshot& hooks, const ContextPtr& ctx, bool plain)
    : pool_(pool), ctx_(ctx) {
#ifdef OLVENRAY_TEST_HOOKS
  slot_ = pool.Take(hooks.ca_pem, ctx->Now(), plain);
#else
  (void)hooks;
  slot_ = pool.Take(nullptr, ctx->Now(), plain);
#endif
}

MultiLease::~MultiLease() { pool_.Give(std::move(slot_), ctx_->Now()); }

}  // namespace http_internal

}  // namespace base
