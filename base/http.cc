// The HTTP client: a request with its resends and redirects, and the calls
// that read its answer whole.
#include "base/http.h"

#include <mutex>

#include "base/http_header.h"
#include "base/http_internal.h"
#include "base/sys.h"
#include "base/text.h"

namespace base {

const Error ErrHttpTimeout = NewError("request timed out");
const Error ErrHttpTransport = NewError("transport failure");
const Error ErrStopReading = NewError("stop reading the answer");
const Error ErrBodyTooLarge = NewError("answer body too large");

namespace http_internal {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttps(const std::string& url) {
  return url.size() > 8 && EqualFoldASCII(std::string_view(url).substr(0, 8), "https://");
}

namespace {

// "Get", "Post": the operation word of Go's url.Error.
std::string OpWord(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + LowerASCII(method.substr(1));
}

bool SameOrSubdomain(const std::string& dst, const std::string& src) {
  if (dst == src) return true;
  return dst.size() > src.size() && dst.compare(dst.size() - src.size(), src.size(), src) == 0 &&
         dst[dst.size() - src.size() - 1] == '.';
}

bool IsSensitiveHeader(const std::string& name) {
  return EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Www-Authenticate") ||
         EqualFoldASCII(name, "Cookie") || EqualFoldASCII(name, "Cookie2");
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

Hop HopFor(const HttpRequest& req, const HttpClientOptions& opts, const BodySink* sink, size_t limit,
           HttpPool::Slot* slot) {
  Hop hop;
  hop.request = &req;
  hop.follow_redirects = opts.redirects == RedirectPolicy::kStandard;
  hop.direct = opts.direct;
  // Plain HTTP keeps its connection only where answers can be
  // acknowledged at once; elsewhere it takes a fresh one per call.
  hop.ack_at_once = !IsHttps(req.url) && sys::AckAtOnceSupported();
  hop.keep_connection = IsHttps(req.url) || hop.ack_at_once;
  hop.sink = sink;
  hop.limit = limit;
  hop.fresh_connection = std::exchange(slot->renew, false);
  return hop;
}

// A hop that failed before the server could have had it whole goes once
// more, on a new connection.
HopEnd RunHop(const ContextPtr& ctx, HttpPool::Slot* slot, Hop hop, const Limits& limits,
              const std::string& op_url_prefix, const HookSnapshot& hooks) {
  HopEnd end = RunExchange(ctx, slot, hop, limits, op_url_prefix, hooks);
  if (end.err && end.send_again) {
    hop.fresh_connection = true;
    end = RunExchange(ctx, slot, hop, limits, op_url_prefix, hooks);
  }
  return end;
}

// Where a redirect answer sends the request, once the options allow the
// redirect; `prefix` becomes the target's.
Result<std::string> RedirectTarget(const HttpClientOptions& opts, const HttpRequest& req,
                                   const HttpResponse& resp, int requests_made, const std::string& op,
                                   std::string& prefix) {
  std::string location = *resp.Header("Location");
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
  return *next;
}

// Makes `req` the request a redirect of `status` to `next` asks for.
void Redirect(HttpRequest& req, int status, const std::string& next, const std::string& initial_host) {
  const bool keep_body = status == 307 || status == 308;
  if (!keep_body) {
    if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
    req.body.clear();
    Headers kept;
    for (auto& h : req.headers) {
      if (!EqualFoldASCII(h.first, "Content-Type") && !EqualFoldASCII(h.first, "Content-Length")) kept.push_back(h);
    }
    req.headers = std::move(kept);
  }
  // Credentials go along only while the target stays on the first host
  // or one of its subdomains.
  if (!SameOrSubdomain(HostOf(next), initial_host)) {
    Headers kept;
    for (auto& h : req.headers) {
      if (!IsSensitiveHeader(h.first)) kept.push_back(h);
    }
    req.headers = std::move(kept);
  }
  req.url = next;
}

}  // namespace

Result<HttpResponse> Perform(const HttpClientOptions& opts, HttpPool& pool, const ContextPtr& ctx,
                             const HttpRequest& request, const BodySink* sink, size_t limit) {
  GlobalInit();
  const std::string op = OpWord(request.method.empty() ? "GET" : request.method);
  std::string prefix = op + " " + Quote(request.url);
  if (Error ce = ctx->Err()) return WrapPrefix(prefix, ce);
  if (Error he = CheckHeaders(request.headers)) return WrapPrefix(prefix, he);

  Limits limits;
  if (opts.timeout.count() > 0) limits.deadline = std::chrono::steady_clock::now() + opts.timeout;
  limits.idle_timeout = opts.idle_timeout;

  HookSnapshot hooks = SnapshotHooks();
  MultiLease multi(pool, hooks, ctx, !IsHttps(request.url));
  if (!multi.get()) return Wrap(prefix + ": could not create transfer", ErrHttpTransport);

  const bool follow = opts.redirects == RedirectPolicy::kStandard;
  const std::string initial_host = follow ? HostOf(request.url) : std::string();
  HttpRequest req = request;
  if (req.method.empty()) req.method = "GET";
  for (int requests_made = 1;; ++requests_made) {
    HopEnd end = RunHop(ctx, multi.slot(), HopFor(req, opts, sink, limit, multi.slot()), limits, prefix, hooks);
    if (end.err) return end.err;
    if (!end.redirect) return std::move(end.resp);
    auto next = RedirectTarget(opts, req, end.resp, requests_made, op, prefix);
    if (!next.ok()) return next.error();
    Redirect(req, end.resp.status, *next, initial_host);
  }
}

}  // namespace http_internal

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

std::string HttpResponse::Line() const { return status_line.empty() ? StatusLine(status) : status_line; }

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<HttpPool>()) {
  http_internal::GlobalInit();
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
  return http_internal::Perform(options_, *pool_, ctx, request, nullptr, limit);
}

Result<HttpResponse> HttpClient::Stream(const ContextPtr& ctx, const HttpRequest& request,
                                        const BodySink& sink) const {
  return http_internal::Perform(options_, *pool_, ctx, request, &sink, 0);
}

}  // namespace base
