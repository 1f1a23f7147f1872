/*
 * Runs a GET loop that sends one request per pass, with the client's own redirects disabled and a
 * timeout of whatever is left of the shared deadline. The head callback spots a redirect answer
 * with a non-empty Location, keeps the Location and aborts the hop with ErrRedirectAnswer before
 * any body is read. Any other answer is marked final, and its head and body chunks go to the
 * caller's sink. After a redirect, the target is resolved against the current URL and checked
 * against the policy before the loop goes round again.
 */
#include "adapters/download.h"

#include <strings.h>

#include "base/text.h"

namespace adapters {
namespace {

// Ends a hop whose answer is a redirect, before its body is read.
const base::Error ErrRedirectAnswer = base::NewError("redirect answer");

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Go's url.PathEscape: the sub-delimiters a path segment may hold stay.
std::string escapePathSegment(const std::string& s) { return base::PercentEncode(s, "$&+:=@"); }

DownloadResult Download(const base::ContextPtr& ctx, const DownloadPolicy& policy, const std::string& url,
                        const base::Headers& headers, const base::BodySink& sink) {
  DownloadResult res;
  auto deadline = base::Clock::now() + policy.timeout;
  auto [dctx, cancel] = base::Context::WithDeadline(ctx, deadline);
  std::string current = url;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    // This is checked before every hop, so a long redirect chain ends with ErrDeadlineExceeded
    // instead of sending a request with no time left.
    if (left <= std::chrono::milliseconds(0)) {
      res.err = base::ErrDeadlineExceeded;
      break;
    }
    base::HttpClientOptions opts;
    opts.timeout = left;
    opts.redirects = base::RedirectPolicy::kNone;
    base::HttpClient client(opts);
    base::HttpRequest req;
    req.method = "GET";
    req.url = current;
    req.headers = headers;
    std::string location;
    base::BodySink hop;
    hop.on_head = [&](const base::HttpResponse& head) -> base::Error {
      if (IsRedirect(head.status)) {
        if (auto loc = head.Header("Location"); loc && !loc->empty()) {
          location = *loc;
          return ErrRedirectAnswer;
        }
      }
      res.head = true;
      res.answer = head;
      return sink.on_head ? sink.on_head(head) : nullptr;
    };
    hop.on_data = [&](const char* data, size_t len) -> base::Error {
      return sink.on_data ? sink.on_data(data, len) : nullptr;
    };
    ++res.requests;
    auto r = client.Stream(dctx, req, hop);
    // A non-empty location means this hop ended as a redirect, whatever r holds.
    if (!location.empty()) {
      // With max_requests at 6, a sixth request that answers with a redirect is refused, so at
      // most five redirects are followed.
      if (res.requests >= policy.max_requests) {
        res.err = policy.refusal;
        break;
      }
      auto next = base::ResolveUrl(current, location);
      if (!next.ok()) {
        res.err = next.error();
        break;
      }
      auto u = base::ParseUrl(*next);
      if (!u.ok()) {
        res.err = u.error();
        break;
      }
      // The scheme is compared without regard to case, and an unset allow_host refuses every
      // redirect.
      if (strcasecmp(u->scheme.c_str(), "https") != 0 || !u->user.empty() || !u->password.empty() ||
          !policy.allow_host || !policy.allow_host(u->host)) {
        res.err = policy.refusal;
        break;
      }
      current = *next;
      continue;
    }
    if (!r.ok()) {
      res.err = r.error();
    } else if (!res.head) {
      res.head = true;
      res.answer = *r;
    }
    break;
  }
  cancel();
  return res;
}

}  // namespace adapters
