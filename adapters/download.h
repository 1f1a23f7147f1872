#pragma once
// Streaming GET for artifacts and runtime archives: redirects followed by
// hand under a caller's host rule, one deadline across every hop and the
// body, the body handed to a sink chunk by chunk (never collected).
#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace adapters {

struct DownloadPolicy {
  // Whole download: connection, every redirect and the body.
  std::chrono::milliseconds timeout{0};
  // Requests made before a further redirect is refused (6: at most 5 redirects).
  int max_requests = 6;
  // Host names (port removed) a redirect may reach; https only, no user info.
  std::function<bool(const std::string& host)> allow_host;
  // Carried by a refused redirect.
  base::Error refusal;
};

struct DownloadResult {
  base::Error err;           // nullptr: the body was read to its end
  bool head = false;         // the final answer's head was received
  base::HttpResponse answer; // that head (status, headers, url)
  int requests = 0;          // requests sent, redirects included
};

// GETs url with `headers` on every hop. Redirect answers (301, 302, 303, 307,
// 308 with a Location) are followed only while the policy allows; any other
// answer is final: on_head sees it, then on_data its body. An error returned
// by a sink ends the transfer and is the result's error as it stands.
DownloadResult Download(const base::ContextPtr& ctx, const DownloadPolicy& policy, const std::string& url,
                        const base::Headers& headers, const base::BodySink& sink);

// Percent-encodes s as one URL path segment.
std::string escapePathSegment(const std::string& s);

}  // namespace adapters
