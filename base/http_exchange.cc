// One exchange of the HTTP client: one hop of a request on one easy handle,
// from its set-up through curl's turns to how it ended.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/http_internal.h"
#include "base/sys.h"
#include "base/text.h"

namespace base::http_internal {

namespace {

// The poll slice: the longest the client goes without looking at the
// caller's context.
constexpr std::chrono::milliseconds kSlice{50};

// The most of an answer's unread body that is still received and dropped so
// that its connection can serve the next call, and how long that may take.
// Past either, the connection is closed instead.
constexpr size_t kDrainBound = 16 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

// The longest idle time a server's announcement counts for: any number it
// sends stays within what the pool's clock arithmetic can hold.
constexpr std::chrono::seconds kLongestKeepAlive = std::chrono::hours(1);

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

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

// The "timeout=N" of a Keep-Alive header, when it has one.
std::optional<std::chrono::seconds> KeepAliveTimeout(const std::string& value) {
  for (const std::string& part : SplitList(value, ',')) {
    const std::string p = Trim(part);
    if (p.size() > 8 && EqualFoldASCII(std::string_view(p).substr(0, 8), "timeout=")) {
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

bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A hop as it runs: what curl's callbacks see of it.
struct Exchange : Hop {
  Exchange(const Hop& hop, HttpPool::Slot* on) : Hop(hop), slot(on), opened_before(on->opened) {}

  HttpPool::Slot* slot;
  HttpResponse resp;
  // When a byte last went either way (idle time-outs count from here).
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0, last_up = 0;
  bool head_done = false;
  bool redirect = false;  // head was a redirect to follow
  bool limit_hit = false;
  Error sink_err;
  char errbuf[CURL_ERROR_SIZE] = {0};
  size_t sent = 0;        // request body bytes handed to curl
  int attempts = 0;       // times curl was about to send the request
  int opened_before = 0;  // the slot's sockets opened before this exchange
  bool reused = false;    // the request went out on a kept connection
  bool answered = false;  // a byte of an answer arrived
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

  // Each returns false to abort the transfer.
  bool OnHeaderLine(std::string_view line) {
    if (head_done) return true;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      OnStatusLine(line);
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      if (resp.status >= 100 && resp.status < 200) return true;  // interim answer
      return OnHeadEnd();
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    resp.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return true;
  }

  void OnStatusLine(std::string_view line) {
    resp.headers.clear();
    std::string text = Trim(line);
    size_t sp = text.find(' ');
    std::string proto = text.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : text.substr(sp + 1);
    size_t b = rest.find_first_not_of(' ');
    rest = b == std::string::npos ? std::string() : rest.substr(b);
    resp.status = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), resp.status);
    if (proto == "HTTP/1.0" || proto == "HTTP/1.1") {
      // Keep the line as received, but for the end of line.
      std::string raw(line.substr(sp + 1));
      while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
      size_t nb = raw.find_first_not_of(' ');
      resp.status_line = nb == std::string::npos ? std::string() : raw.substr(nb);
    } else {
      resp.status_line = StatusLine(resp.status);
    }
  }

  bool OnHeadEnd() {
    head_done = true;
    if (auto ka = resp.Header("Keep-Alive")) keep_alive = KeepAliveTimeout(*ka);
    if (auto length = resp.Header("Content-Length")) {
      const char* const last = length->data() + length->size();
      size_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), last, n);
      if (ec == std::errc() && end == last) body_length = n;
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

// What curl is given for one exchange and must keep while it runs.
struct Transfer {
  EasyHandle easy;
  StoreRef trust;  // the store its new TLS connections take
  std::string no_proxy;
  CurlSlist headers;
  CurlSlist connect_to;  // test builds
};

// ---- Set-up

void SetCallbacks(CURL* e, Exchange& ex) {
  curl_easy_setopt(e, CURLOPT_URL, ex.request->url.c_str());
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
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpPool::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, ex.slot);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpPool::CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, ex.slot);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::PrereqCb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  if (ex.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // Connections stay open for the next call (curl checks a kept one before
  // writing on it and replaces it when the server closed it), but plain HTTP
  // where the answers cannot be acknowledged at once (see Work).
  if (!ex.keep_connection) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
}

// TLS: the process's one parsed store of curl's bundle file (the same
// certificates as the CA folder), given to each new connection; curl loads
// and caches none of its own.
void SetTrust(Transfer& t, const Exchange& ex, const HookSnapshot& hooks) {
  CURL* e = t.easy.e;
  if (IsHttps(ex.request->url)) {
#ifdef OLVENRAY_TEST_HOOKS
    t.trust = TrustedStore(hooks.ca_pem);
#else
    (void)hooks;
    t.trust = TrustedStore(nullptr);
#endif
  }
  // (A TLS library without that hook keeps curl's own loading.)
  if (t.trust.store && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseTrustedStore) == CURLE_OK) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.trust.store);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else {
    t.trust = StoreRef();
  }
}

// Sets the method and the request body; true when a body goes.
bool SetMethodAndBody(CURL* e, Exchange& ex) {
  const HttpRequest& req = *ex.request;
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  const bool has_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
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
  return has_body;
}

void SetHeaders(Transfer& t, const HttpRequest& req, bool has_body) {
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFoldASCII(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's form for a header with an empty value.
    t.headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  t.headers.Add("Expect:");
  // curl would label a body as a form; send no type unless one is given.
  if (has_body && !has_content_type) t.headers.Add("Content-Type:");
  curl_easy_setopt(t.easy.e, CURLOPT_HTTPHEADER, t.headers.list);
}

#ifdef OLVENRAY_TEST_HOOKS
void SetTestHooks(Transfer& t, const HookSnapshot& hooks) {
  CURL* e = t.easy.e;
  for (const auto& entry : hooks.connect_to) t.connect_to.Add(entry);
  if (t.connect_to.list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to.list);
  if (!t.trust.store && hooks.ca_pem && !hooks.ca_pem->empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCA);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(hooks.ca_pem.get()));
  }
}
#endif

void SetUp(Transfer& t, Exchange& ex, const HookSnapshot& hooks) {
  CURL* e = t.easy.e;
  SetCallbacks(e, ex);
  SetTrust(t, ex, hooks);
  t.no_proxy = ex.direct ? std::string("*") : NoProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());
  SetHeaders(t, *ex.request, SetMethodAndBody(e, ex));
#ifdef OLVENRAY_TEST_HOOKS
  SetTestHooks(t, hooks);
#endif
}

// ---- The drive loop

// How curl's turns ended: with curl's code when curl finished the exchange,
// with an error when the caller's context or a limit stopped it, or with
// neither when a drain after the answer was cut short.
struct DriveEnd {
  Error err;
  CURLcode code = CURLE_OK;
};

// One turn of curl's work; the exchange's end when curl finished it.
std::optional<DriveEnd> Work(Exchange& ex, CURL* e, const std::string& op_url_prefix) {
  CURLM* multi = ex.slot->m;
  int running = 0;
  const TimePoint work_start = std::chrono::steady_clock::now();
  CURLMcode mc = curl_multi_perform(multi, &running);
  // Plain HTTP goes to runtimes on this machine, which may write an answer
  // in pieces without TCP_NODELAY: on a kept connection each piece after
  // the first would wait for our delayed ACK, about 40 ms, far more than
  // the exchange. Sending the request leaves the socket delaying its
  // ACKs, so the switch is set again once curl has written.
  if (ex.ack_at_once) {
    for (curl_socket_t fd : ex.slot->sockets) (void)sys::AckAtOnce(fd);
  }
  // Time spent in our own work is not the server's silence: loading the CA
  // store and the handshake's crypto run inside this call and can take over
  // a second on a busy machine, before anything was asked of the server.
  if (ex.last_activity < work_start) ex.last_activity += std::chrono::steady_clock::now() - work_start;
  if (mc != CURLM_OK) return DriveEnd{Wrap(op_url_prefix + ": " + curl_multi_strerror(mc), ErrHttpTransport)};
  std::optional<DriveEnd> end;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end = DriveEnd{nullptr, msg->data.result};
  }
  return end;
}

// How long to wait for curl's sockets before its next turn; or the end that
// the caller's context, the limits or the drain's bound put to the exchange.
std::optional<DriveEnd> Pace(const ContextPtr& ctx, const Exchange& ex, const Limits& limits,
                             const std::string& op_url_prefix, std::chrono::milliseconds* wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto& deadline = limits.deadline;
  // The answer is complete for the caller: the rest is not waited for
  // past its short bound, the caller's end or the deadline, and its
  // connection is then dropped.
  if (ex.draining && (now >= ex.drain_until || ctx->Err() || (deadline && now >= *deadline))) return DriveEnd{};
  if (Error ce = ctx->Err()) return DriveEnd{WrapPrefix(op_url_prefix, ce)};
  *wait = kSlice;
  if (limits.idle_timeout.count() > 0) {
    const TimePoint idle_until = ex.last_activity + limits.idle_timeout;
    if (now >= idle_until) {
      if (ex.draining) return DriveEnd{};
      return DriveEnd{WrapPrefix(op_url_prefix, ErrHttpTimeout)};
    }
    *wait = std::min(*wait, std::chrono::ceil<std::chrono::milliseconds>(idle_until - now));
  }
  if (deadline) {
    if (now >= *deadline) return DriveEnd{WrapPrefix(op_url_prefix, ErrHttpTimeout)};
    *wait = std::min(*wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
  }
  if (auto left = ctx->Remaining()) {
    *wait = std::min(*wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
  }
  if (ex.draining) *wait = std::min(*wait, std::chrono::ceil<std::chrono::milliseconds>(ex.drain_until - now));
  if (wait->count() < 1) *wait = std::chrono::milliseconds(1);
  return std::nullopt;
}

DriveEnd Drive(const ContextPtr& ctx, Exchange& ex, CURL* e, const Limits& limits,
               const std::string& op_url_prefix) {
  while (true) {
    if (auto end = Work(ex, e, op_url_prefix)) return *end;
    std::chrono::milliseconds wait{0};
    if (auto end = Pace(ctx, ex, limits, op_url_prefix, &wait)) return *end;
    curl_multi_poll(ex.slot->m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// ---- How it ended

// A kept connection that the server closed as the request went out. A
// server acts on a request only once it has its whole body, so when not
// all of it reached the connection, the request can go once more on a new
// connection. curl cannot have written more of it than it asked us for;
// when it asked for all of it, its count of bytes written tells, as long
// as it failed the write itself (when it tried to send again instead and
// we refused to rewind, it had already set that count back to nothing).
// A request without a body may have gone whole with its head: that
// failure stays.
bool MaySendAgain(const Exchange& ex, CURLcode code, curl_off_t uploaded) {
  const size_t size = ex.request->body.size();
  return ex.reused && !ex.answered && size > 0 &&
         (ex.sent == 0 ||
          (ex.attempts == 1 &&
           (ex.sent < size || (code == CURLE_SEND_ERROR && uploaded < static_cast<curl_off_t>(size)))));
}

HopEnd Classify(Exchange& ex, const DriveEnd& end, curl_off_t uploaded, const std::string& op_url_prefix) {
  HopEnd out;
  if (end.err) {
    out.err = end.err;
  } else if (ex.sink_err && ex.sink_err != ErrStopReading) {
    out.err = ex.sink_err;
  } else if (ex.redirect || ex.limit_hit || ex.sink_err || end.code == CURLE_OK) {
    out.resp = std::move(ex.resp);
    out.resp.url = ex.request->url;  // redirects are ours, so this hop's URL as asked
    out.redirect = ex.redirect;
  } else {
    std::string reason = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(end.code));
    if (end.code == CURLE_OPERATION_TIMEDOUT) {
      out.err = Wrap(op_url_prefix + ": " + reason, ErrHttpTimeout);
    } else {
      out.err = Wrap(op_url_prefix + ": " + reason, ErrHttpTransport);
      out.send_again = MaySendAgain(ex, end.code, uploaded);
    }
  }
  return out;
}

}  // namespace

HopEnd RunExchange(const ContextPtr& ctx, HttpPool::Slot* slot, const Hop& hop, const Limits& limits,
                   const std::string& op_url_prefix, const HookSnapshot& hooks) {
  Exchange ex(hop, slot);
  Transfer t;
  HopEnd failed;
  if (!t.easy.e) {
    failed.err = WrapPrefix(op_url_prefix, Wrap("could not create transfer", ErrHttpTransport));
    return failed;
  }
  SetUp(t, ex, hooks);
  if (curl_multi_add_handle(slot->m, t.easy.e) != CURLM_OK) {
    failed.err = WrapPrefix(op_url_prefix, Wrap("could not start transfer", ErrHttpTransport));
    return failed;
  }
  const DriveEnd end = Drive(ctx, ex, t.easy.e, limits, op_url_prefix);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(t.easy.e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  curl_multi_remove_handle(slot->m, t.easy.e);
  // Only a kept connection's announcement counts: one closed after the call
  // (plain HTTP to a runtime, which may keep its connections a second) says
  // nothing about the others.
  if (ex.keep_connection && ex.keep_alive && (!slot->keep_alive || *ex.keep_alive < *slot->keep_alive)) {
    slot->keep_alive = ex.keep_alive;
  }
  return Classify(ex, end, uploaded, op_url_prefix);
}

}  // namespace base::http_internal
