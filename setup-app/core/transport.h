#pragma once
// The setup app's two service transports. Each call blocks its caller until
// the answer is in, its deadline passes on the caller's clock or the
// caller's context ends, while the main thread keeps the window layer's run
// loop turning. The forms without a context are for the owner's modal flows
// and the helper modes, which nothing ends but these deadlines. Neither follows redirects, keeps cookies
// or accepts other statuses than it expects, and both cap the answer.
#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "setup-app/core/failures.h"

namespace setupapp {

// Authenticated JSON requests: HTTP 200 with an answer below 1 MiB.
class ClaudeTransport {
 public:
  struct Timeouts {
    std::chrono::milliseconds request{120000};  // the request itself
    std::chrono::milliseconds wait{125000};     // the caller's whole wait
  };
  Timeouts timeouts;

  // The answer's bytes, or throws ClaudeSetupFailure (a call ended by ctx
  // fails as one that got no answer).
  std::string send(const base::ContextPtr& ctx, const std::string& path, const std::string& token,
                   const base::json::Value& body, const std::string& method = "POST");
  std::string send(const std::string& path, const std::string& token, const base::json::Value& body,
                   const std::string& method = "POST");
  // send with POST; the answer must be a JSON object.
  base::json::Value post(const base::ContextPtr& ctx, const std::string& path, const std::string& token,
                         const base::json::Value& body);
  base::json::Value post(const std::string& path, const std::string& token, const base::json::Value& body);
  // The approved model's contract (GET "/device-client/v1/compatibility").
  base::json::Value compatibility(const std::string& token);
};

// Unauthenticated JSON POST to the host-setup endpoints: HTTP 200 or 201
// with a JSON object of at most 262,144 bytes.
class HostTransport {
 public:
  struct Timeouts {
    std::chrono::milliseconds request{15000};
    std::chrono::milliseconds wait{17000};
  };
  Timeouts timeouts;

  // The answer, or throws HostSetupFailure.
  base::json::Value post(const base::ContextPtr& ctx, const std::string& path, const base::json::Value& body);
  base::json::Value post(const std::string& path, const base::json::Value& body);
};

// The owner's text for a failed request (no status: no answer at all).
std::string claudeRequestFailure(const std::string& path, std::optional<int> status);
ClaudeSetupFailure renewalTransportFailure(std::optional<int> status);

}  // namespace setupapp
