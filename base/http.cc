#include "base/http.h"
#include "base/http_header.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/sys.h"
#include "base/text.h"

namespace base {

const Error ErrHttpTimeout = NewError("request timed out");
const Error ErrHttpTransport = NewError("transport failure");
const Error ErrStopReading = NewError("stop reading the answer");
const Error ErrBodyTooLarge = NewError("answer body too large");

namespace {

// The poll slice: the longest the client goes without looking at the
// caller's context.
constexpr std::chrono::milliseconds kSlice{50};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "Get", "Post": the operation word of Go's url.Error.
std::string OpWord(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + Lower(method.substr(1));
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

#ifdef OLVENRAY_TEST_HOOKS
struct Hooks {
  std::mutex mu;
  bool loaded = false;
  std::shared_ptr<const std::string> ca_pem;  // extra CA, added to the system store
  std::vector<std::string> connect_to;
};

Hooks& TheHooks() {
  static Hooks h;
  return h;
}

// A missing or unreadable file adds no CA.
std::string ReadPem(const std::string& path) {
  auto pem = ReadFile(path);
  return pem.ok() ? std::move(*pem) : std::string();
}

// Caller holds h.mu.
void LoadFromEnvLocked(Hooks& h) {
  if (h.loaded) return;
  h.loaded = true;
  if (const char* ca = std::getenv("OLVENRAY_TEST_CA_FILE"); ca && *ca) {
    h.ca_pem = std::make_shared<const std::string>(ReadPem(ca));
  }
  if (const char* ct = std::getenv("OLVENRAY_TEST_CONNECT_TO"); ct && *ct) h.connect_to = SplitList(ct, ',');
}

struct HookSnapshot {
  std::shared_ptr<const std::string> ca_pem;
  std::vector<std::string> connect_to;
};

HookSnapshot SnapshotHooks() {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  return {h.ca_pem, h.connect_to};
}

#endif

bool AddPemCerts(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio || !store) {
    BIO_free(bio);
    return false;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return true;
}

#ifdef OLVENRAY_TEST_HOOKS
CURLcode AddExtraCA(CURL*, void* sslctx, void* userdata) {
  const auto* pem = static_cast<const std::string*>(userdata);
  return AddPemCerts(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx)), *pem) ? CURLE_OK
                                                                                 : CURLE_SSL_CERTPROBLEM;
}
#endif

// curl's own CA bundle file, when it names one.
const char* DefaultCaFile() {
  static const char* const file = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->age >= 7 && v->cainfo && *v->cainfo ? v->cainfo : nullptr;
  }();
  return file;
}

#ifndef OLVENRAY_TEST_HOOKS
struct HookSnapshot {};
HookSnapshot SnapshotHooks() { return {}; }
#endif

// The trusted certificates, parsed once for the whole process. Left to
// itself, curl parses the CA bundle again for each multi handle (close to
// 1 MiB of heap and some milliseconds each), and the pools hold several.
// Each TLS connection's context takes a reference to this one store; the
// store is built anew only when the test-only extra CA changes.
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

struct SharedTrust {
  std::mutex mu;
  StoreRef store;
  std::shared_ptr<const std::string> extra;  // test builds: the extra CA it holds
  int built = 0;
};

SharedTrust& TheTrust() {
  static SharedTrust t;
  return t;
}

// A new reference to the store holding curl's CA bundle (and `extra`), or
// none when there is no bundle file or it cannot be read: curl then loads
// its own as before.
StoreRef TrustedStore(const std::shared_ptr<const std::string>& extra) {
  const char* file = DefaultCaFile();
  if (!file) return {};
  SharedTrust& t = TheTrust();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.store.store || t.extra != extra) {
    StoreRef fresh(X509_STORE_new());
    if (!fresh.store || X509_STORE_load_file(fresh.store, file) != 1 ||
        (extra && !extra->empty() && !AddPemCerts(fresh.store, *extra))) {
      ERR_clear_error();
      return {};
    }
    // As curl sets up a store it loads.
    X509_STORE_set_flags(fresh.store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    t.store = std::move(fresh);
    t.extra = extra;
    ++t.built;
  }
  if (X509_STORE_up_ref(t.store.store) != 1) return {};
  return StoreRef(t.store.store);
}

// Gives a new TLS context the shared store in place of its own (empty) one.
CURLcode UseTrustedStore(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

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

  std::unique_ptr<Slot> Take(const std::shared_ptr<const std::string>& ca, Clock::time_point now, bool plain) {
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

  void Give(std::unique_ptr<Slot> slot, Clock::time_point now) {
    if (!slot || !slot->m) return;
    slot->idle_since = now;
    std::lock_guard<std::mutex> lock(mu_);
    auto& idle = idle_[slot->plain];
    if (idle.size() < kMaxIdle) idle.push_back(std::move(slot));
  }

  static curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd = sys::Socket(address->family, address->socktype, address->protocol).release();
    if (fd != CURL_SOCKET_BAD) {
      static_cast<Slot*>(clientp)->sockets.push_back(fd);
      ++static_cast<Slot*>(clientp)->opened;
    }
    return fd;
  }
  static int CloseSocket(void* clientp, curl_socket_t fd) {
    for (auto* v : {&static_cast<Slot*>(clientp)->sockets, &static_cast<Slot*>(clientp)->given_up}) {
      v->erase(std::remove(v->begin(), v->end(), fd), v->end());
    }
    return ::close(fd);
  }

 private:
  static bool Stale(const Slot& slot, Clock::time_point now) {
    // A runtime's calls come in bursts (the checks before a request, then
    // the request); its connection is kept through a burst, not between
    // them, as a server need not announce when it closes an idle one.
    if (slot.plain && now - slot.idle_since >= kLocalIdleReuse) return true;
    // (In milliseconds: half of "timeout=1" is not nothing.)
    return slot.keep_alive && now - slot.idle_since >= std::chrono::milliseconds(*slot.keep_alive) / 2;
  }

  static bool Clean(const Slot& slot) {
    std::vector<pollfd> fds;
    for (curl_socket_t fd : slot.sockets) fds.push_back({fd, POLLIN, 0});
    if (fds.empty()) return true;
    if (::poll(fds.data(), fds.size(), 0) < 0) return false;
    for (const auto& p : fds) {
      if (p.revents != 0) return false;
    }
    return true;
  }

  static constexpr size_t kMaxIdle = 3;
  static constexpr std::chrono::seconds kLocalIdleReuse{1};
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_[2];  // HTTPS, plain HTTP
};

namespace {

class MultiLease {
 public:
  MultiLease(HttpPool& pool, const HookSnapshot& hooks, const ContextPtr& ctx, bool plain)
      : pool_(pool), ctx_(ctx) {
#ifdef OLVENRAY_TEST_HOOKS
    slot_ = pool.Take(hooks.ca_pem, ctx->Now(), plain);
#else
    (void)hooks;
    slot_ = pool.Take(nullptr, ctx->Now(), plain);
#endif
  }
  ~MultiLease() { pool_.Give(std::move(slot_), ctx_->Now()); }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return slot_->m; }
  HttpPool::Slot* slot() const { return slot_.get(); }

 private:
  HttpPool& pool_;
  const ContextPtr& ctx_;
  std::unique_ptr<HttpPool::Slot> slot_;
};

// Hosts that never go through a proxy from the environment: a proxy would
// read a runtime on this machine as down, and would carry what is sent to
// it off the machine. Setting curl's list replaces the no_proxy variable,
// so the user's list (read as curl reads it) is kept after ours; a lone "*"
// keeps its meaning of no proxy at all.
std::string NoProxyList() {
  const char* user = std::getenv("no_proxy");
  if (user == nullptr) user = std::getenv("NO_PROXY");
  std::string list = "localhost,127.0.0.0/8,::1";
  if (user == nullptr || *user == '\0') return list;
  if (std::strcmp(user, "*") == 0) return "*";
  return list + "," + user;
}

// The most of an answer's unread body that is still received and dropped so
// that its connection can serve the next call, and how long that may take.
// Past either, the connection is closed instead.
constexpr size_t kDrainBound = 16 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

// The longest idle time a server's announcement counts for: any number it
// sends stays within what the pool's clock arithmetic can hold.
constexpr std::chrono::seconds kLongestKeepAlive = std::chrono::hours(1);

// The "timeout=N" of a Keep-Alive header, when it has one.
std::optional<std::chrono::seconds> KeepAliveTimeout(const std::string& value) {
  for (const std::string& part : SplitList(value, ',')) {
    const std::string p = Trim(part);
    if (p.size() > 8 && EqualFold(std::string_view(p).substr(0, 8), "timeout=")) {
      const char* last = p.data() + p.size();
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(p.data() + 8, last, n);
      if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) continue;
      if (ec == std::errc::result_out_of_range || n > static_cast<uint64_t>(kLongestKeepAlive.count())) {
        return kLongestKeepAlive;
      }
      return std::chrono::seconds(n);
    }
  }
  return std::nullopt;
}

bool IsHttps(const std::string& url) {
  return url.size() > 8 && EqualFold(std::string_view(url).substr(0, 8), "https://");
}

bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One exchange (one hop of a request) on one easy handle.
struct Exchange {
  const HttpRequest* request = nullptr;
  bool follow_redirects = false;  // a redirect answer ends the hop unread
  bool direct = false;            // no proxy from the environment at all
  bool keep_connection = false;   // the connection may serve later calls
  bool ack_at_once = false;       // acknowledges answers at once (kept plain HTTP)
  const BodySink* sink = nullptr;
  size_t limit = 0;
  HttpPool::Slot* slot = nullptr;
  bool fresh_connection = false;  // never on a kept connection

  HttpResponse resp;
  // When a byte last went either way (idle time-outs count from here).
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0, last_up = 0;
  bool head_done = false;
  bool redirect = false;  // head was a redirect to follow
  bool limit_hit = false;
  Error sink_err;
  char errbuf[CURL_ERROR_SIZE] = {0};
  size_t sent = 0;      // request body bytes handed to curl
  int attempts = 0;     // times curl was about to send the request
  int opened_before = 0;  // the slot's sockets opened before this exchange
  bool reused = false;    // the request went out on a kept connection
  bool answered = false;  // a byte of an answer arrived
  // The request failed on a kept connection before the server could have
  // it whole: it may go once more, on a new connection.
  bool send_again = false;
  std::optional<std::chrono::seconds> keep_alive;  // announced by the server
  // Once the answer is complete for the caller, the rest of the body is
  // received and dropped (up to kDrainBound) to keep the connection.
  bool draining = false;
  size_t drained = 0;
  size_t body_seen = 0;
  std::optional<size_t> body_length;  // Content-Length, when given
  std::chrono::steady_clock::time_point drain_until;

  // Returns false when the rest is beyond the bound: the transfer is then
  // aborted and its connection closed.
  bool StartDraining(size_t left_in_chunk) {
    if (!keep_connection) return false;  // the connection goes anyway
    draining = true;
    drain_until = std::chrono::steady_clock::now() + kDrainTime;
    drained = left_in_chunk;
    if (body_length && *body_length > body_seen && *body_length - body_seen + left_in_chunk > kDrainBound) {
      return false;
    }
    return drained <= kDrainBound;
  }

  // Returns false to abort the transfer.
  bool OnHeaderLine(std::string_view line) {
    if (head_done) return true;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      resp.headers.clear();
      std::string text = Trim(line);
      size_t sp = text.find(' ');
      std::string proto = text.substr(0, sp);
      std::string rest = sp == std::string::npos ? std::string() : text.substr(sp + 1);
      size_t b = rest.find_first_not_of(' ');
      rest = b == std::string::npos ? std::string() : rest.substr(b);
      resp.status = std::atoi(rest.substr(0, 3).c_str());
      if (proto == "HTTP/1.0" || proto == "HTTP/1.1") {
        // Keep the line as received, but for the end of line.
        std::string raw(line.substr(sp + 1));
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
        size_t nb = raw.find_first_not_of(' ');
        resp.status_line = nb == std::string::npos ? std::string() : raw.substr(nb);
      } else {
        resp.status_line = StatusLine(resp.status);
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      if (resp.status >= 100 && resp.status < 200) return true;  // interim answer
      head_done = true;
      if (auto ka = resp.Header("Keep-Alive")) keep_alive = KeepAliveTimeout(*ka);
      if (auto length = resp.Header("Content-Length")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(length->c_str(), &end, 10);
        if (end && *end == '\0' && !length->empty()) body_length = static_cast<size_t>(n);
      }
      if (follow_redirects && IsRedirectStatus(resp.status) && !resp.Header("Location").value_or("").empty()) {
        redirect = true;
        return StartDraining(0);  // its body is of no interest
      }
      if (sink && sink->on_head) {
        if (Error e = sink->on_head(resp)) {
          sink_err = e;
          return e == ErrStopReading && StartDraining(0);
        }
      }
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    resp.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return true;
  }

  bool OnBody(const char* data, size_t len) {
    if (draining) {
      drained += len;
      return drained <= kDrainBound;
    }
    body_seen += len;
    if (sink) {
      if (sink->on_data) {
        if (Error e = sink->on_data(data, len)) {
          sink_err = e;
          // What the sink was given counts as read; the rest of it is not.
          return e == ErrStopReading && StartDraining(0);
        }
      }
      return true;
    }
    if (limit > 0 && resp.body.size() + len > limit) {
      const size_t kept = limit - resp.body.size();
      resp.body.append(data, kept);
      resp.truncated = true;
      limit_hit = true;
      return StartDraining(len - kept);
    }
    resp.body.append(data, len);
    return true;
  }

  static size_t HeaderCb(char* data, size_t size, size_t n, void* self) {
    size_t len = size * n;
    static_cast<Exchange*>(self)->last_activity = std::chrono::steady_clock::now();
    static_cast<Exchange*>(self)->answered = true;
    return static_cast<Exchange*>(self)->OnHeaderLine(std::string_view(data, len)) ? len : 0;
  }
  static size_t WriteCb(char* data, size_t size, size_t n, void* self) {
    size_t len = size * n;
    static_cast<Exchange*>(self)->last_activity = std::chrono::steady_clock::now();
    return static_cast<Exchange*>(self)->OnBody(data, len) ? len : 0;
  }
  // The request body, handed over once. It can never be rewound: when a
  // kept connection dies after taking the request, curl would send it again
  // on a new one; the call fails instead (the server may have acted on it).
  static size_t ReadCb(char* buf, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::string& body = ex->request->body;
    const size_t len = std::min(size * n, body.size() - ex->sent);
    std::memcpy(buf, body.data() + ex->sent, len);
    ex->sent += len;
    return len;
  }
  static int SeekCb(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }
  // Called each time curl is about to send the request, on a new or kept
  // connection. A second time means curl found the kept connection dead
  // after writing the request on it and would send it again: refused, also
  // for requests without a body (a poll takes what it reads).
  static int PrereqCb(void* self, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(self);
    if (++ex->attempts > 1) return CURL_PREREQFUNC_ABORT;
    ex->reused = ex->slot->opened == ex->opened_before;
    return CURL_PREREQFUNC_OK;
  }
  // Progress of the upload (and the download, already seen above).
  static int ProgressCb(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(self);
    if (dlnow != ex->last_down || ulnow != ex->last_up) {
      ex->last_down = dlnow;
      ex->last_up = ulnow;
      ex->last_activity = std::chrono::steady_clock::now();
    }
    return 0;
  }
};

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& s) {
    if (curl_slist* l = curl_slist_append(list, s.c_str())) list = l;
  }
};

struct EasyHandle {
  CURL* e = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(e); }
};

using TimePoint = std::chrono::steady_clock::time_point;

// Runs one exchange to its end, the caller's context, or the deadline.
Error RunExchange(const ContextPtr& ctx, HttpPool::Slot* slot, Exchange& ex, std::optional<TimePoint> deadline,
                  std::chrono::milliseconds idle_timeout, const std::string& op_url_prefix,
                  const HookSnapshot& hooks) {
  const HttpRequest& req = *ex.request;
  EasyHandle easy;
  if (!easy.e) return WrapPrefix(op_url_prefix, Wrap("could not create transfer", ErrHttpTransport));
  CURL* e = easy.e;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::ProgressCb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  CURLM* multi = slot->m;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpPool::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, slot);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpPool::CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::PrereqCb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  ex.slot = slot;
  ex.opened_before = slot->opened;
  if (ex.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // Connections stay open for the next call (curl checks a kept one before
  // writing on it and replaces it when the server closed it), but plain HTTP
  // where the answers cannot be acknowledged at once (see the loop below).
  if (!ex.keep_connection) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // TLS: the process's one parsed store of curl's bundle file (the same
  // certificates as the CA folder), given to each new connection; curl loads
  // and caches none of its own.
  StoreRef trust;
  if (IsHttps(req.url)) {
#ifdef OLVENRAY_TEST_HOOKS
    trust = TrustedStore(hooks.ca_pem);
#else
    trust = TrustedStore(nullptr);
#endif
  }
  // (A TLS library without that hook keeps curl's own loading.)
  if (trust.store && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseTrustedStore) == CURLE_OK) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.store);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else {
    trust = StoreRef();
  }
  const std::string no_proxy = ex.direct ? std::string("*") : NoProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());

  const std::string& method = req.method.empty() ? std::string("GET") : req.method;
  bool has_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::ReadCb);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::SeekCb);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CurlSlist headers;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's form for a header with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  headers.Add("Expect:");
  // curl would label a body as a form; send no type unless one is given.
  if (has_body && !has_content_type) headers.Add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

#ifdef OLVENRAY_TEST_HOOKS
  CurlSlist connect_to;
  for (const auto& entry : hooks.connect_to) connect_to.Add(entry);
  if (connect_to.list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.list);
  if (!trust.store && hooks.ca_pem && !hooks.ca_pem->empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCA);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(hooks.ca_pem.get()));
  }
#endif

  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    return WrapPrefix(op_url_prefix, Wrap("could not start transfer", ErrHttpTransport));
  }
  Error err;
  bool done = false;
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    const TimePoint work_start = std::chrono::steady_clock::now();
    CURLMcode mc = curl_multi_perform(multi, &running);
    // Plain HTTP goes to runtimes on this machine, which may write an answer
    // in pieces without TCP_NODELAY: on a kept connection each piece after
    // the first would wait for our delayed ACK, about 40 ms, far more than
    // the exchange. Sending the request leaves the socket delaying its
    // ACKs, so the switch is set again once curl has written.
    if (ex.ack_at_once) {
      for (curl_socket_t fd : slot->sockets) (void)sys::AckAtOnce(fd);
    }
    // Time spent in our own work is not the server's silence: loading the CA
    // store and the handshake's crypto run inside this call and can take over
    // a second on a busy machine, before anything was asked of the server.
    if (ex.last_activity < work_start) ex.last_activity += std::chrono::steady_clock::now() - work_start;
    if (mc != CURLM_OK) {
      err = Wrap(op_url_prefix + ": " + curl_multi_strerror(mc), ErrHttpTransport);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        code = msg->data.result;
      }
    }
    if (done) break;
    auto now = std::chrono::steady_clock::now();
    // The answer is complete for the caller: the rest is not waited for
    // past its short bound, the caller's end or the deadline, and its
    // connection is then dropped.
    if (ex.draining && (now >= ex.drain_until || ctx->Err() || (deadline && now >= *deadline))) break;
    if (Error ce = ctx->Err()) {
      err = WrapPrefix(op_url_prefix, ce);
      break;
    }
    auto wait = kSlice;
    if (idle_timeout.count() > 0) {
      const TimePoint idle_until = ex.last_activity + idle_timeout;
      if (now >= idle_until) {
        if (ex.draining) break;
        err = WrapPrefix(op_url_prefix, ErrHttpTimeout);
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle_until - now));
    }
    if (deadline) {
      if (now >= *deadline) {
        err = WrapPrefix(op_url_prefix, ErrHttpTimeout);
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    if (auto left = ctx->Remaining()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    if (ex.draining) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(ex.drain_until - now));
    if (wait.count() < 1) wait = std::chrono::milliseconds(1);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_off_t uploaded = 0;
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  curl_multi_remove_handle(multi, e);
  // Only a kept connection's announcement counts: one closed after the call
  // (plain HTTP to a runtime, which may keep its connections a second) says
  // nothing about the others.
  if (ex.keep_connection && ex.keep_alive && (!slot->keep_alive || *ex.keep_alive < *slot->keep_alive)) {
    slot->keep_alive = ex.keep_alive;
  }
  if (err) return err;

  if (ex.sink_err && ex.sink_err != ErrStopReading) return ex.sink_err;
  if (ex.redirect || ex.limit_hit || ex.sink_err || code == CURLE_OK) {
    ex.resp.url = req.url;  // redirects are ours, so this hop's URL as asked
    return nullptr;
  }
  std::string reason = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) return Wrap(op_url_prefix + ": " + reason, ErrHttpTimeout);
  // A kept connection that the server closed as the request went out. A
  // server acts on a request only once it has its whole body, so when not
  // all of it reached the connection, the request can go once more on a new
  // connection. curl cannot have written more of it than it asked us for;
  // when it asked for all of it, its count of bytes written tells, as long
  // as it failed the write itself (when it tried to send again instead and
  // we refused to rewind, it had already set that count back to nothing).
  // A request without a body may have gone whole with its head: that
  // failure stays.
  const size_t size = req.body.size();
  ex.send_again = ex.reused && !ex.answered && size > 0 &&
                  (ex.sent == 0 || (ex.attempts == 1 && (ex.sent < size || (code == CURLE_SEND_ERROR &&
                                                                           uploaded < static_cast<curl_off_t>(size)))));
  return Wrap(op_url_prefix + ": " + reason, ErrHttpTransport);
}

bool SameOrSubdomain(const std::string& dst, const std::string& src) {
  if (dst == src) return true;
  return dst.size() > src.size() && dst.compare(dst.size() - src.size(), src.size(), src) == 0 &&
         dst[dst.size() - src.size() - 1] == '.';
}

bool IsSensitiveHeader(const std::string& name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") || EqualFold(name, "Cookie") ||
         EqualFold(name, "Cookie2");
}

std::string HostOf(const std::string& url) {
  auto u = ParseUrl(url);
  return u.ok() ? u->host : std::string();
}

// A header line is sent as given, so a name or value carrying a line break
// (a token or key read from a file or an answer) would add headers of its
// own; such a request is refused before anything is sent.
Error CheckHeaders(const Headers& headers) {
  auto token_char = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && token_char(c);
    if (!name_ok) return NewError("invalid header field name " + Quote(name));
    if (!ValidHeaderValue(value)) return NewError("invalid header field value for " + Quote(name));
  }
  return nullptr;
}

Result<HttpResponse> Perform(const HttpClientOptions& opts, HttpPool& pool, const ContextPtr& ctx,
                             const HttpRequest& request, const BodySink* sink, size_t limit) {
  GlobalInit();
  const std::string op = OpWord(request.method.empty() ? "GET" : request.method);
  std::string prefix = op + " " + Quote(request.url);
  if (Error ce = ctx->Err()) return WrapPrefix(prefix, ce);
  if (Error he = CheckHeaders(request.headers)) return WrapPrefix(prefix, he);

  std::optional<TimePoint> deadline;
  if (opts.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts.timeout;

  HookSnapshot hooks = SnapshotHooks();
  MultiLease multi(pool, hooks, ctx, !IsHttps(request.url));
  if (!multi.get()) return Wrap(prefix + ": could not create transfer", ErrHttpTransport);

  const bool follow = opts.redirects == RedirectPolicy::kStandard;
  const std::string initial_host = follow ? HostOf(request.url) : std::string();
  HttpRequest req = request;
  if (req.method.empty()) req.method = "GET";
  int requests_made = 0;
  while (true) {
    Exchange ex;
    ex.request = &req;
    ex.follow_redirects = follow;
    ex.direct = opts.direct;
    // Plain HTTP keeps its connection only where answers can be
    // acknowledged at once; elsewhere it takes a fresh one per call.
    ex.ack_at_once = !IsHttps(req.url) && sys::AckAtOnceSupported();
    ex.keep_connection = IsHttps(req.url) || ex.ack_at_once;
    ex.sink = sink;
    ex.limit = limit;
    ex.fresh_connection = std::exchange(multi.slot()->renew, false);
    ++requests_made;
    Error err = RunExchange(ctx, multi.slot(), ex, deadline, opts.idle_timeout, prefix, hooks);
    if (err && ex.send_again) {
      Exchange again;
      again.request = &req;
      again.follow_redirects = ex.follow_redirects;
      again.direct = ex.direct;
      again.keep_connection = ex.keep_connection;
      again.ack_at_once = ex.ack_at_once;
      again.sink = sink;
      again.limit = limit;
      again.fresh_connection = true;
      err = RunExchange(ctx, multi.slot(), again, deadline, opts.idle_timeout, prefix, hooks);
      ex = std::move(again);
    }
    if (err) return err;
    if (!ex.redirect) return std::move(ex.resp);

    std::string location = *ex.resp.Header("Location");
    auto next = ResolveUrl(req.url, location);
    if (!next.ok()) {
      return WrapPrefix(prefix, WrapPrefix("failed to parse Location header " + Quote(location), next.error()));
    }
    prefix = op + " " + Quote(*next);
    if (opts.check_redirect) {
      if (Error err = opts.check_redirect(*next, requests_made)) return WrapPrefix(prefix, err);
    } else if (requests_made > opts.max_redirects) {
      return Wrap(prefix + ": stopped after " + std::to_string(opts.max_redirects) + " redirects", ErrHttpTransport);
    }
    int code = ex.resp.status;
    bool keep_body = code == 307 || code == 308;
    if (!keep_body) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      Headers kept;
      for (auto& h : req.headers) {
        if (!EqualFold(h.first, "Content-Type") && !EqualFold(h.first, "Content-Length")) kept.push_back(h);
      }
      req.headers = std::move(kept);
    }
    // Credentials go along only while the target stays on the first host
    // or one of its subdomains.
    if (!SameOrSubdomain(HostOf(*next), initial_host)) {
      Headers kept;
      for (auto& h : req.headers) {
        if (!IsSensitiveHeader(h.first)) kept.push_back(h);
      }
      req.headers = std::move(kept);
    }
    req.url = *next;
  }
}

}  // namespace

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string HttpResponse::Line() const { return status_line.empty() ? StatusLine(status) : status_line; }

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<HttpPool>()) {
  GlobalInit();
}

HttpClient HttpClient::Copy(std::chrono::milliseconds timeout) const {
  HttpClientOptions o = options_;
  o.timeout = timeout;
  o.redirects = RedirectPolicy::kNone;
  o.check_redirect = nullptr;
  HttpClient copy(std::move(o));
  copy.pool_ = pool_;
  return copy;
}

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& request, size_t limit) const {
  return Perform(options_, *pool_, ctx, request, nullptr, limit);
}

Result<HttpResponse> HttpClient::Stream(const ContextPtr& ctx, const HttpRequest& request,
                                        const BodySink& sink) const {
  return Perform(options_, *pool_, ctx, request, &sink, 0);
}

Result<HttpResponse> HttpClient::StreamToFile(const ContextPtr& ctx, const HttpRequest& request, int fd,
                                              uint64_t max_bytes, int read_status,
                                              const std::function<void(std::string_view piece)>& tap) const {
  uint64_t written = 0;
  BodySink sink;
  sink.on_head = [&](const HttpResponse& head) -> Error {
    return read_status == kAnyStatus || head.status == read_status ? nullptr : ErrStopReading;
  };
  sink.on_data = [&](const char* data, size_t len) -> Error {
    if (len > max_bytes - written) {
      return Wrap("more than " + std::to_string(max_bytes) + " bytes", ErrBodyTooLarge);
    }
    written += len;
    if (Error err = WriteAll(fd, std::string_view(data, len), "download")) return err;
    if (tap) tap(std::string_view(data, len));
    return nullptr;
  };
  return Perform(options_, *pool_, ctx, request, &sink, 0);
}

Result<JSONResponse> HttpClient::DoJSON(const ContextPtr& ctx, const HttpRequest& request, int read_status,
                                        size_t limit) const {
  return DoJSON(
      ctx, request, [read_status](int status) { return read_status == kAnyStatus || status == read_status; }, limit);
}

Result<JSONResponse> HttpClient::DoJSON(const ContextPtr& ctx, const HttpRequest& request,
                                        const std::function<bool(int status)>& wanted, size_t limit) const {
  json::FirstValue value(limit > 0 ? limit : kJSONAnswerBound);
  BodySink sink;
  sink.on_head = [&](const HttpResponse& head) -> Error { return wanted(head.status) ? nullptr : ErrStopReading; };
  sink.on_data = [&](const char* data, size_t len) -> Error {
    value.Feed(std::string_view(data, len));
    return value.Done() ? ErrStopReading : nullptr;
  };
  auto resp = Stream(ctx, request, sink);
  if (!resp.ok()) return resp.error();
  JSONResponse out;
  out.head = std::move(*resp);
  if (wanted(out.head.status)) {
    out.value = value.Decode();
    out.text = std::move(value).TakeText();
  }
  return out;
}

namespace {
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

Error UrlError(const std::string& url, CURLUcode code) {
  return NewError("parse " + Quote(url) + ": " + curl_url_strerror(code));
}

std::string Part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  std::string s;
  if (curl_url_get(h, part, &out, 0) == CURLUE_OK && out) s = out;
  curl_free(out);
  return s;
}
}  // namespace

Result<Url> ParseUrl(const std::string& url) {
  GlobalInit();
  UrlHandle u;
  if (!u.h) return NewError("parse " + Quote(url) + ": out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(url, rc);
  Url out;
  out.scheme = Lower(Part(u.h, CURLUPART_SCHEME));
  out.user = Part(u.h, CURLUPART_USER);
  out.password = Part(u.h, CURLUPART_PASSWORD);
  out.host = Lower(Part(u.h, CURLUPART_HOST));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(u.h, CURLUPART_PORT);
  out.path = Part(u.h, CURLUPART_PATH);
  out.query = Part(u.h, CURLUPART_QUERY);
  out.fragment = Part(u.h, CURLUPART_FRAGMENT);
  return out;
}

std::string FormEncode(const Headers& pairs) {
  GlobalInit();
  auto escape = [](const std::string& s) {
    std::string out;
    if (char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()))) {
      for (const char* p = e; *p; ++p) {
        if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
          out += '+';
          p += 2;
        } else {
          out += *p;
        }
      }
      curl_free(e);
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(name);
    out += '=';
    out += escape(value);
  }
  return out;
}

Result<std::string> ResolveUrl(const std::string& base, const std::string& ref) {
  GlobalInit();
  UrlHandle u;
  if (!u.h) return NewError("parse " + Quote(base) + ": out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(base, rc);
  rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(ref, rc);
  char* out = nullptr;
  rc = curl_url_get(u.h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return UrlError(ref, rc);
  std::string s = out;
  curl_free(out);
  return s;
}

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
void SetExtraCA(const std::string& pem_file) {
  Hooks& h = TheHooks();
  std::string pem = pem_file.empty() ? std::string() : ReadPem(pem_file);
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  h.ca_pem = pem.empty() ? nullptr : std::make_shared<const std::string>(std::move(pem));
}
void SetExtraCAPem(const std::string& pem) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  h.ca_pem = pem.empty() ? nullptr : std::make_shared<const std::string>(pem);
}
void SetConnectTo(const std::vector<std::string>& entries) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  h.connect_to = entries;
}
int TrustStoresBuilt() {
  SharedTrust& t = TheTrust();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.built;
}
void Reset() {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  h.loaded = false;
  h.ca_pem = nullptr;
  h.connect_to.clear();
}
}  // namespace testhooks
#endif

}  // namespace base
