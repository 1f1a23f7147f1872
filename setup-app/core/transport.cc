/*
 * Sends JSON requests to the service's own HTTPS host for two kinds of caller, and turns each
 * answer into a value or a thrown failure. Both go through the same steps: a route check, then
 * ServiceURL to build and re-check the URL, then Perform to run the request synchronously under
 * the instance's timeouts, then DecodeObject on the body. ClaudeTransport sends a bearer token and
 * accepts only HTTP 200 with an answer below 1 MiB. It maps every other outcome to a budget,
 * renewal or transport failure, by status and path. HostTransport sends no credentials, accepts
 * 200 or 201 carrying a JSON object, and picks its message from the answer's error code.
 */
#include "setup-app/core/transport.h"

#include "base/context.h"
#include "base/http.h"
#include "base/service.h"
#include "setup-app/core/blocking.h"

namespace setupapp {

namespace {

// Also the read cap. An answer must be strictly shorter than this: a body of exactly 1,048,576
// bytes is rejected at the success test, as is any answer the client marks truncated.
constexpr size_t kClaudeAnswerLimit = 1048576;  // kept only when shorter
// BudgetExceeded parses only small 422 bodies; a longer or truncated one is not inspected and
// takes the ordinary failure path.
constexpr size_t kBudgetProbeLimit = 8192;      // a 422 body is read only when shorter
// Passed to the client as the read cap; HostTransport::post rejects any answer flagged truncated,
// whatever its status.
constexpr size_t kHostAnswerLimit = 262144;     // at most

const char* const kHostUnavailable = "Host selection is unavailable. Check your connection and Olvenray access.";

// Used to classify routes by their last segment. For example, "/g/claude-code/exchange" ends with
// "/claude-code/exchange"; a suffix longer than s is never matched.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The request URL, or nothing when the path cannot form one naming the
// service itself (spaces, control characters, a changed host).
std::optional<std::string> ServiceURL(const std::string& path) {
  // Any byte up to and including space, and DEL, ends the check before the base URL is joined;
  // bytes above 0x7f pass through to the parser.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string url = base::ServiceBaseURL() + path;
  auto parsed = base::ParseUrl(url);
  // Re-parsing the joined text rejects a path that, appended to the base, yields another host or a
  // non-https scheme. Callers treat nullopt as "send nothing" and report it like a missing answer.
  if (!parsed.ok() || parsed->host != base::ServiceHost() || parsed->scheme != "https") return std::nullopt;
  return url;
}

// A default Exchange reads as "no HTTP answer": transport_error starts true and status empty, and
// both change only when the client call succeeds.
struct Exchange {
  std::optional<int> status;  // set when an HTTP answer arrived
  bool transport_error = true;
  std::string body;
  bool truncated = false;
};

// Runs the request while this thread waits (the main thread turning its run
// loop). Returns nothing when no answer came before the wait's deadline; the
// request is cancelled before returning.
std::optional<Exchange> Perform(const base::ContextPtr& ctx, const base::HttpRequest& request, size_t limit,
                                std::chrono::milliseconds request_timeout, std::chrono::milliseconds wait) {
  base::HttpClientOptions options;
  // The request's time-out counts silence, as the platform's does; the
  // whole call is bounded by the wait.
  options.idle_timeout = request_timeout;
  options.redirects = base::RedirectPolicy::kNone;  // a 3xx is the answer
  // The lambda runs the whole client call under the context that runBlocking passes it. Everything
  // it captures by reference (options, request, limit) outlives the call, because runBlocking
  // returns before Perform does.
  return runBlocking(ctx, wait, [&](const base::ContextPtr& calling) {
    base::HttpClient client(options);
    auto resp = client.Do(calling, request, limit);
    Exchange ex;
    // On a client error, ex keeps its defaults, so callers see transport_error with no status.
    if (resp.ok()) {
      ex.status = resp->status;
      ex.transport_error = false;
      ex.body = std::move(resp->body);
      ex.truncated = resp->truncated;
    }
    return ex;
  });
}

// An answer's bytes as a JSON object.
base::Result<base::json::Value> DecodeObject(const std::string& bytes) {
  // A parse error passes through unchanged. Valid JSON that is not an object, such as an array or
  // a number, becomes its own error, so callers can look up keys without checking the type.
  auto v = base::json::ParseExact(bytes);
  if (v.ok() && !v->is_object()) return base::NewError("answer is not a JSON object");
  return v;
}

// True only for a 422 whose body is an object like {"error":{"code":"context_budget_exceeded"}} or
// the request_budget variant. An error given as a string, a missing code or a non-string code
// returns false. An empty status compares unequal to 422.
bool BudgetExceeded(const Exchange& ex) {
  if (ex.status != 422 || ex.truncated || ex.body.size() >= kBudgetProbeLimit) return false;
  auto v = DecodeObject(ex.body);
  if (!v.ok()) return false;
  auto err = v->find("error");
  if (err == v->end() || !err->is_object()) return false;
  auto code = err->find("code");
  return code != err->end() && code->is_string() &&
         (*code == "context_budget_exceeded" || *code == "request_budget_exceeded");
}

}  // namespace

// Chooses text by route. The compatibility route must match exactly; the others are matched by
// suffix. For example, "/x/claude-code/exchange" with status 401 gives "Setup code exchange failed
// (HTTP 401). Review client access…". With no status, the detail reads "network connection or
// timeout".
std::string claudeRequestFailure(const std::string& path, std::optional<int> status) {
  if (path == "/device-client/v1/compatibility") {
    return "Could not refresh the approved model. Check device connectivity and this project's access in Olvenray, "
           "then retry. Project settings were not changed.";
  }
  if (EndsWith(path, "/claude-code/preflight")) {
    return "Could not check setup readiness. Check your connection and that the Olvenray web update is deployed, "
           "then reopen Connect Claude Code. No setup code is needed yet. Project settings were not changed.";
  }
  const bool exchange = EndsWith(path, "/claude-code/exchange");
  const std::string label = exchange ? "Setup code exchange" : "Gateway request";
  const std::string detail = status ? "HTTP " + std::to_string(*status) : "network connection or timeout";
  const std::string advice =
      exchange ? "Review client access in Olvenray and generate a fresh setup code."
               : "The code exchange succeeded, but the runtime check failed. Check device connectivity and request "
                 "delivery before retrying; this does not by itself mean authentication or model compatibility "
                 "failed.";
  return label + " failed (" + detail + "). " + advice + " Project settings were not changed.";
}

// Maps a status to a machine code. For example, no status gives renewal_network, 403 gives
// renewal_denied, 503 or 429 gives renewal_server_unavailable, and 404 gives renewal_http_failed.
// From send, a 200 reaches here only when its answer was truncated or reached the size cap.
ClaudeSetupFailure renewalTransportFailure(std::optional<int> status) {
  std::string code;
  if (!status) {
    code = "renewal_network";
  } else if (*status == 401 || *status == 403) {
    code = "renewal_denied";
  } else if (*status == 429 || (*status >= 500 && *status <= 599)) {
    code = "renewal_server_unavailable";
  } else if (*status == 200) {
    code = "renewal_response_invalid";
  } else {
    code = "renewal_http_failed";
  }
  return ClaudeSetupFailure("Credential renewal failed (" + code + ").", code);
}

// Route rules: the path must begin with '/' and contain no "..", '?' or '#'. Any ".." is refused,
// even inside a name such as "a..b".
std::string ClaudeTransport::send(const base::ContextPtr& ctx, const std::string& path, const std::string& token,
                                  const base::json::Value& body, const std::string& method) {
  // A query or fragment would move the token to another resource.
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
      path.find('?') != std::string::npos || path.find('#') != std::string::npos) {
    throw ClaudeSetupFailure("Invalid Olvenray setup route.");
  }
  // ex stays empty when the URL or the body cannot be formed. The failure then carries no status,
  // as if the network had failed.
  std::optional<Exchange> ex;
  // A body that cannot be encoded is a request that cannot be formed, like a
  // bad route: nothing is sent.
  auto encoded = method == "POST" ? base::json::Write(body) : base::Result<std::string>(std::string());
  if (auto url = ServiceURL(path); url && encoded.ok()) {
    base::HttpRequest req;
    req.method = method;
    req.url = *url;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = std::move(*encoded);
    ex = Perform(ctx, req, kClaudeAnswerLimit, timeouts.request, timeouts.wait);
  }
  // Checked before the success test, so a budget refusal gets its own message and code even on a
  // "/refresh" route.
  if (ex && BudgetExceeded(*ex)) {
    throw ClaudeSetupFailure(
        "The client request exceeds this plan's token budget. Reduce the input or review a larger model plan. "
        "Project settings were not changed.",
        "budget_exceeded");
  }
  // The size test rejects a 200 whose body exactly fills the read cap, where more bytes may have
  // been cut off.
  if (ex && ex->status == 200 && !ex->truncated && ex->body.size() < kClaudeAnswerLimit) return ex->body;
  std::optional<int> status;
  // A status is passed on only when an HTTP answer actually arrived. A budget-free 422, a 3xx
  // (redirects are not followed) or a 5xx all carry their number into the message.
  if (ex && !ex->transport_error) status = ex->status;
  // Renewal routes get the renewal codes from renewalTransportFailure; every other route is coded
  // "transport_failed".
  if (EndsWith(path, "/refresh")) throw renewalTransportFailure(status);
  throw ClaudeSetupFailure(claudeRequestFailure(path, status), "transport_failed");
}

// The background context is never ended by a caller, so only the two timeouts bound this call.
std::string ClaudeTransport::send(const std::string& path, const std::string& token, const base::json::Value& body,
                                  const std::string& method) {
  return send(base::Context::Background(), path, token, body, method);
}

base::json::Value ClaudeTransport::post(const base::ContextPtr& ctx, const std::string& path,
                                        const std::string& token, const base::json::Value& body) {
  // send has already thrown for any non-200 answer. Here, a body that is not a JSON object becomes
  // a failure coded renewal_response_invalid, carrying the decode error.
  auto v = DecodeObject(send(ctx, path, token, body, "POST"));
  if (!v.ok()) throw setupFailure(v.error(), "Olvenray returned an invalid response.", "renewal_response_invalid");
  return std::move(*v);
}

base::json::Value ClaudeTransport::post(const std::string& path, const std::string& token,
                                        const base::json::Value& body) {
  return post(base::Context::Background(), path, token, body);
}

base::json::Value ClaudeTransport::compatibility(const std::string& token) {
  // GET, so the empty object is not sent. An answer that is not a JSON object is reported as an
  // invalid model contract.
  auto v = DecodeObject(send("/device-client/v1/compatibility", token, base::json::Value::object(), "GET"));
  if (!v.ok()) throw setupFailure(v.error(), "Olvenray returned an invalid model contract.");
  return std::move(*v);
}

base::json::Value HostTransport::post(const base::ContextPtr& ctx, const std::string& path,
                                      const base::json::Value& body) {
  const std::string prefix = "/agent-setup/host-intents";
  // Only the prefix is compared, so the route must start with "/agent-setup/host-intents". The
  // same "..", '?' and '#' rules as send apply.
  if (path.compare(0, prefix.size(), prefix) != 0 || path.find("..") != std::string::npos ||
      path.find('?') != std::string::npos || path.find('#') != std::string::npos) {
    throw HostSetupFailure("Invalid setup route.");
  }
  std::optional<Exchange> ex;
  // No Authorization header is added. An encoding failure leaves ex empty, and the generic message
  // follows.
  auto encoded = base::json::Write(body);
  if (auto url = ServiceURL(path); url && encoded.ok()) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = *url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(*encoded);
    ex = Perform(ctx, req, kHostAnswerLimit, timeouts.request, timeouts.wait);
  }
  std::optional<std::string> failure;
  // A transport error, a truncated answer or a body that is not an object skips code lookup and
  // ends in the generic message.
  if (ex && !ex->transport_error && !ex->truncated) {
    auto v = DecodeObject(ex->body);
    if (v.ok()) {
      // Any other status with an object body is a refusal. Its top-level "error" string picks the
      // message.
      if (ex->status == 200 || ex->status == 201) return std::move(*v);
      std::string code;
      auto err = v->find("error");
      // Here "error" must be a plain string, unlike the nested object that BudgetExceeded reads.
      // Any other shape leaves code empty, so the generic message is used.
      if (err != v->end() && err->is_string()) code = err->get<std::string>();
      if (code == "setup_unavailable") {
        failure = "This setup session expired or its access changed. Reopen model host setup and approve a fresh "
                  "browser session to return to your installation.";
      } else if (code == "setup_not_ready") {
        failure = "Personal access is not ready. Check the approved host\u2019s readiness, connection billing and "
                  "your assigned client access in Olvenray.";
      } else if (code == "resume_unavailable") {
        failure = "The previous approval cannot be resumed. Reopen setup and choose a new selection or your "
                  "assigned connection.";
      } else if (code == "assigned_access_unavailable") {
        failure = "Your assigned connection is unavailable. Review its readiness and your individual access in "
                  "Olvenray.";
      }
    }
  }
  // Every path that does not return ends here. An unknown code or a missing answer both give
  // kHostUnavailable.
  throw HostSetupFailure(failure ? *failure : kHostUnavailable);
}

base::json::Value HostTransport::post(const std::string& path, const base::json::Value& body) {
  return post(base::Context::Background(), path, body);
}

}  // namespace setupapp
