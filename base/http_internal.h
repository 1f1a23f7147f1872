#pragma once
// The HTTP client's own parts, shared by its files and by nothing else: the
// trusted certificates (http_trust.cc), the test-only settings
// (http_hooks.cc), the pool of open connections (http_pool.cc), one
// exchange on the wire (http_exchange.cc) and the request with its resends
// and redirects (http.cc).
#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace base {

// Multi handles, each holding a connection cache (and the parsed CA store,
// which costs more to load than a loopback exchange). A call leases one for
// its whole run, so a handle is only ever used by one thread at a time;
// concurrent calls of one client (or a nested one from a body sink) lease
// further handles. Idle handles keep their connections for the next call.
// Calls over plain HTTP (runtimes on this machine) lease handles of their
// own: a runtime closing its idle connection, or announcing a short idle
// time, then never costs the service's connection.
class HttpPool {
 public:
  struct Slot {
    CURLM* m = nullptr;
    bool plain = false;                     // leased by plain-HTTP calls
    std::shared_ptr<const std::string> ca;  // test builds: the extra CA its cached store holds
    std::vector<curl_socket_t> sockets;     // its connections' sockets
    // Sockets shut as given up, until curl closes them (it drops their
    // connections when it next looks at its cache).
    std::vector<curl_socket_t> given_up;
    int opened = 0;                         // sockets it ever opened
    // Since when it is idle (on the clock of the call that gave it back),
    // and the shortest time its servers announced they keep an idle
    // connection (Keep-Alive: timeout=N), when any did.
    std::chrono::steady_clock::time_point idle_since;
    std::optional<std::chrono::seconds> keep_alive;
    // Its kept connections were given up: the next call opens a new one.
    bool renew = false;
    ~Slot() {
      if (m) curl_multi_cleanup(m);
    }
  };

  ~HttpPool() = default;

  std::unique_ptr<Slot> Take(const std::shared_ptr<const std::string>& ca, Clock::time_point now, bool plain);
  void Give(std::unique_ptr<Slot> slot, Clock::time_point now);

  // curl's socket hooks, with the slot as their data: they keep its list of
  // sockets.
  static curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* address);
  static int CloseSocket(void* clientp, curl_socket_t fd);

 private:
  static bool Stale(const Slot& slot, Clock::time_point now);
  static bool Clean(const Slot& slot);

  static constexpr size_t kMaxIdle = 3;
  static constexpr std::chrono::seconds kLocalIdleReuse{1};
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_[2];  // HTTPS, plain HTTP
};

namespace http_internal {

void GlobalInit();
bool IsHttps(const std::string& url);

// The test-only settings as one call reads them at its start.
#ifdef OLVENRAY_TEST_HOOKS
struct HookSnapshot {
  std::shared_ptr<const std::string> ca_pem;  // extra CA, added to the system store
  std::vector<std::string> connect_to;
};
#else
struct HookSnapshot {};
#endif
HookSnapshot SnapshotHooks();

// One reference to a store of trusted certificates.
struct StoreRef {
  X509_STORE* store = nullptr;
  StoreRef() = default;
  explicit StoreRef(X509_STORE* s) : store(s) {}
  StoreRef(const StoreRef&) = delete;
  StoreRef& operator=(const StoreRef&) = delete;
  StoreRef& operator=(StoreRef&& o) noexcept {
    std::swap(store, o.store);
    return *this;
  }
  ~StoreRef() { X509_STORE_free(store); }
};

// A new reference to the process's store holding curl's CA bundle (and
// `extra`), or none when there is no bundle file or it cannot be read: curl
// then loads its own.
StoreRef TrustedStore(const std::shared_ptr<const std::string>& extra);
// curl's TLS context hook: gives a new TLS context `store` in place of its
// own (empty) one.
CURLcode UseTrustedStore(CURL*, void* sslctx, void* store);
#ifdef OLVENRAY_TEST_HOOKS
// curl's TLS context hook: adds the PEM text `pem` (a std::string) to the
// context's own store.
CURLcode AddExtraCA(CURL*, void* sslctx, void* pem);
#endif

// A slot of the pool, held for one call.
class MultiLease {
 public:
  MultiLease(HttpPool& pool, const HookSnapshot& hooks, const ContextPtr& ctx, bool plain);
  ~MultiLease();
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return slot_->m; }
  HttpPool::Slot* slot() const { return slot_.get(); }

 private:
  HttpPool& pool_;
  const ContextPtr& ctx_;
  std::unique_ptr<HttpPool::Slot> slot_;
};

using TimePoint = std::chrono::steady_clock::time_point;

// One hop of a request: what its exchange is asked to do.
struct Hop {
  const HttpRequest* request = nullptr;
  bool follow_redirects = false;  // a redirect answer ends the hop unread
  bool direct = false;            // no proxy from the environment at all
  bool keep_connection = false;   // the connection may serve later calls
  bool ack_at_once = false;       // acknowledges answers at once (kept plain HTTP)
  const BodySink* sink = nullptr;
  size_t limit = 0;
  bool fresh_connection = false;  // never on a kept connection
};

// The bounds of a whole request, shared by its hops.
struct Limits {
  std::optional<TimePoint> deadline;
  std::chrono::milliseconds idle_timeout{0};
};

// How a hop ended.
struct HopEnd {
  Error err;
  // With err: the request failed on a kept connection before the server
  // could have it whole, so it may go once more, on a new connection.
  bool send_again = false;
  // Without err: the answer (no body when it is a redirect to follow).
  HttpResponse resp;
  bool redirect = false;
};

// Runs one exchange to its end, the caller's context, or the limits.
HopEnd RunExchange(const ContextPtr& ctx, HttpPool::Slot* slot, const Hop& hop, const Limits& limits,
                   const std::string& op_url_prefix, const HookSnapshot& hooks);

// The whole request: its hops, each sent once more where that is safe, and
// the redirects the options follow. Reads the body into the answer, up to
// `limit` bytes (0: no limit), unless `sink` takes it.
Result<HttpResponse> Perform(const HttpClientOptions& opts, HttpPool& pool, const ContextPtr& ctx,
                             const HttpRequest& request, const BodySink* sink, size_t limit);

}  // namespace http_internal

}  // namespace base
