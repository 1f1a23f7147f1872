#pragma once
// HTTP client over libcurl. One request per call, bounded by a deadline and
// by the caller's context; redirects are chosen per client. A client and its
// copies keep their HTTPS connections open between calls, and their
// plain-HTTP ones (runtimes on this machine) through a burst of calls where
// the platform can acknowledge answers at once; a request the server may
// have received whole is never sent twice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace base {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty or method is POST/PUT
};

struct HttpResponse {
  int status = 0;
  std::string status_line;  // "404 Not Found" (code, blank, reason phrase)
  Headers headers;          // names as received
  std::string body;
  bool truncated = false;   // body stopped at the read limit
  std::string url;          // the URL that gave this answer (after redirects)

  // First header with this name, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
  // "code reason" for messages: the status line as received, or the code
  // and its standard reason phrase when the answer carried none.
  std::string Line() const;
};

enum class RedirectPolicy {
  kNone,      // a 3xx answer is returned as the answer
  kStandard,  // followed, at most max_redirects (10 by default)
};

struct HttpClientOptions {
  // Whole-request time-out (connect, head and body); zero means none.
  std::chrono::milliseconds timeout{0};
  // Idle time-out: the request ends when no byte has gone either way for
  // this long (counted from its start, then from the last byte), so an
  // answer that keeps arriving is never cut by it; zero means none.
  std::chrono::milliseconds idle_timeout{0};
  RedirectPolicy redirects = RedirectPolicy::kNone;
  int max_redirects = 10;
  // kStandard only: asked before each redirect is followed, with the
  // resolved target and the number of requests made so far. An error stops
  // the request and is returned wrapped. Unset: at most max_redirects.
  std::function<Error(const std::string& next_url, int requests_made)> check_redirect;
  // Connects directly, never through a proxy named in the environment (for
  // link-local services that a proxy cannot and must not reach).
  bool direct = false;
};

// Set during the transfer by the caller's body sink to stop reading.
struct BodySink {
  // Called with the answer's head before any body byte; return an error to
  // abort the transfer (that error is returned).
  std::function<Error(const HttpResponse& head)> on_head;
  // Called with each body chunk; return an error to abort (returned as is).
  std::function<Error(const char* data, size_t len)> on_data;
};

// Returned by a body sink (this very value) to end the transfer early as a
// success: the answer comes back as far as it was read.
extern const Error ErrStopReading;

// The most a JSON answer is read through when its call sets no bound.
inline constexpr size_t kJSONAnswerBound = size_t(16) << 20;

// An answer whose body, when it was read at all, was read as one JSON value.
struct JSONResponse {
  HttpResponse head;  // status, status line, headers; body empty
  // The first JSON value of the body, or why it could not be decoded; none
  // when the body was not read.
  std::optional<Result<json::Value>> value;
  std::string text;  // that value's bytes as they came
};

// DoJSON's read_status for reading the body of an answer of any status.
inline constexpr int kAnyStatus = -1;

// Errors of the transport (connection, TLS, time-out) wrap one of these, so
// callers can tell them apart without reading texts.
extern const Error ErrHttpTimeout;    // "request timed out"
extern const Error ErrHttpTransport;  // "transport failure"
// StreamToFile's answer went past its bound.
extern const Error ErrBodyTooLarge;  // "answer body too large"

class HttpPool;  // internal to the client

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  const HttpClientOptions& options() const { return options_; }

  // A client copy: same transport settings and open connections, own
  // time-out, never follows redirects.
  HttpClient Copy(std::chrono::milliseconds timeout) const;

  // Performs the request; reads at most `limit` body bytes (0: no limit),
  // stopping the transfer there and marking the answer truncated.
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& request, size_t limit = 0) const;
  // Streams the body to sink instead of collecting it; resp.body stays empty.
  Result<HttpResponse> Stream(const ContextPtr& ctx, const HttpRequest& request, const BodySink& sink) const;
  // Writes the body of an answer with status `read_status` (kAnyStatus: of
  // any answer) to fd as it arrives, handing each piece to `tap` too when
  // set; the body of any other answer is not read. More than max_bytes of
  // body ends the transfer with an error that Is ErrBodyTooLarge. Nothing of
  // the body is held; resp.body stays empty.
  Result<HttpResponse> StreamToFile(const ContextPtr& ctx, const HttpRequest& request, int fd, uint64_t max_bytes,
                                    int read_status,
                                    const std::function<void(std::string_view piece)>& tap = nullptr) const;
  // Performs the request. The body of an answer with status `read_status`
  // (or of any answer, kAnyStatus) is read as its first JSON value, through
  // at most `limit` bytes (0: kJSONAnswerBound), and the transfer ends where
  // the value does; the body of any other answer is not read.
  Result<JSONResponse> DoJSON(const ContextPtr& ctx, const HttpRequest& request, int read_status,
                              size_t limit = 0) const;
  // The same, reading the body of every answer whose status `read` accepts.
  Result<JSONResponse> DoJSON(const ContextPtr& ctx, const HttpRequest& request,
                              const std::function<bool(int status)>& read, size_t limit = 0) const;

 private:
  HttpClientOptions options_;
  std::shared_ptr<HttpPool> pool_;  // the open connections, shared by copies
};

// URL parts (libcurl's URL parser). Host is lower-cased, without brackets
// for IPv6. Port is empty when the URL names none.
struct Url {
  std::string scheme, user, password, host, port, path, query, fragment;
};
Result<Url> ParseUrl(const std::string& url);
// The pairs as a URL query in the given order ("a=1&b=x+y"), each name and
// value form-encoded: a blank as "+", every byte outside A-Z a-z 0-9 "-" "."
// "_" "~" as %XX.
std::string FormEncode(const Headers& pairs);
// Resolves ref (absolute or relative, as in a Location header) against base.
Result<std::string> ResolveUrl(const std::string& base, const std::string& ref);

// Test builds only: extra trusted CA and host:port -> 127.0.0.1:port mappings,
// so tests keep the production URL forms. Read from OLVENRAY_TEST_CA_FILE and
// OLVENRAY_TEST_CONNECT_TO ("host:port:addr:port", comma separated) at first
// use, and settable in-process.
#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
void SetExtraCA(const std::string& pem_file);  // "" removes it
void SetExtraCAPem(const std::string& pem);     // PEM text, one or more certificates
void SetConnectTo(const std::vector<std::string>& entries);
// Forgets both settings; the next request reads the environment again.
void Reset();
// How often the process's store of trusted certificates was parsed.
int TrustStoresBuilt();
}  // namespace testhooks
#endif

}  // namespace base
