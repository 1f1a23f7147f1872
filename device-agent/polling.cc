/*
 * Runs one poll of the service for the next inference request and passes any accepted request on
 * to forwarding. The poll's GET sends the adapter's runtime instance, when it has one; the
 * returned envelope must then carry a generation, and a non-empty generation makes the request
 * fenced. For a fenced request, the time-out is cut to the envelope's deadline, and a watcher task
 * asks the control endpoint every interval whether to stop. The watcher shares one cancel function
 * with the request context, and the poll stops the watcher before it returns. An InFlight guard
 * brackets only requests that passed the identity checks.
 */
#include "device-agent/polling.h"

#include <cmath>
#include <memory>

#include "base/crypto.h"
#include "base/tasks.h"
#include "base/time.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;

// The most bytes of one control answer the watcher reads.
constexpr size_t kControlAnswerLimit = 1024;

base::Error UnsupportedTimeout() { return base::NewError("unsupported approved request timeout"); }

// Time from now until `deadline`, or nullopt when it is not in the future.
// Anything beyond the longest request time-out is reported as just past it.
std::optional<std::chrono::nanoseconds> TimeUntil(const base::Timestamp& deadline) {
  // The clamp at 601 s keeps any far-off deadline above every allowed time-out, so taking the
  // minimum later leaves the time-out unchanged. A deadline 20 s away gives 20 s; one a day away
  // gives 601 s.
  const auto left = base::TimeUntil(deadline, std::chrono::nanoseconds(kMaxRequestTimeout) + 1s);
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return left;
}

// inFlight(false) when the poll returns, after the request's parts are
// released.
class InFlight {
 public:
  // Holds a reference to the caller's function, which lives for the whole devicePollContext call;
  // an empty function is skipped at both ends.
  explicit InFlight(const inFlightFunc& fn) : fn_(fn) {
    if (fn_) fn_(true);
  }
  ~InFlight() {
    if (fn_) fn_(false);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  const inFlightFunc& fn_;
};

}  // namespace

// A missing or non-numeric key is refused. 30 gives 30 s, while 0, 30.5 or 601 are refused; the
// negated range test also refuses NaN.
base::Result<std::chrono::seconds> approvedRequestTimeout(const base::json::Value& plan) {
  if (!plan.is_object()) return UnsupportedTimeout();
  auto it = plan.find("timeout_seconds");
  if (it == plan.end() || !it->is_number()) return UnsupportedTimeout();
  const double v = it->get<double>();
  if (!(v >= 1 && v <= static_cast<double>(kMaxRequestTimeout.count())) || v != std::trunc(v)) {
    return UnsupportedTimeout();
  }
  return std::chrono::seconds(static_cast<int64_t>(v));
}

pollResult devicePollContext(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                             const agent::State& state, adapters::RuntimeAdapter* adapter,
                             const inFlightFunc& in_flight, std::optional<std::chrono::nanoseconds> timeout,
                             std::chrono::nanoseconds watch_interval, std::chrono::nanoseconds control_timeout) {
  const base::ContextPtr& poll_ctx = ctx;
  // Only an adapter offering InstanceIdentifier makes the poll qualified; otherwise instance stays
  // empty and no runtime_instance parameter is sent.
  auto* identifier = adapter ? adapters::Find<adapters::InstanceIdentifier>(adapter) : nullptr;
  const std::string instance = identifier ? identifier->InstanceID() : std::string();

  std::string url = agent::DeviceURL(api_url, state.DeviceID, "/requests/next");
  if (!instance.empty()) url += "?runtime_instance=" + instance;
  auto resp = agent::DeviceCall(poll_ctx, client, "GET", url, state.AgentToken, std::nullopt, 200, kPollAnswerLimit);
  if (!resp.ok()) return {false, resp.error()};
  // 204 means no request is waiting: Work false and no error.
  if (resp->head.status == 204) return {};
  if (resp->head.status != 200) return {false, base::NewError("request poll returned " + resp->head.Line())};

  auto envelope = decodeRequestEnvelope(*resp->value, resp->text);
  if (!envelope.ok()) return {false, envelope.error()};
  // The id goes into the completion and control URLs.
  if (!validRequestID(envelope->ID)) return {false, base::NewError("invalid request identity")};
  // A qualified poll accepts only an envelope whose generation is exactly 64 lowercase hex digits.
  if (!instance.empty() && !base::IsLowerHex(envelope->Generation, 64)) {
    return {false, base::NewError("qualified request generation is required")};
  }

  // From here on, in_flight has seen true, so even the time-out refusal below is reported with a
  // matching false.
  InFlight flight(in_flight);
  std::chrono::nanoseconds request_timeout = kDefaultRequestTimeout;
  if (timeout) {
    if (*timeout <= std::chrono::nanoseconds::zero() || *timeout > kMaxRequestTimeout) {
      return {false, UnsupportedTimeout()};
    }
    request_timeout = *timeout;
  }
  const bool fenced = !envelope->Generation.empty();
  // An unparsable deadline counts the same as a past one. With the default 55 s and a deadline 20
  // s away, the request gets 20 s.
  if (fenced) {
    auto deadline = base::ParseRFC3339(envelope->Deadline);
    auto left = deadline ? TimeUntil(*deadline) : std::nullopt;
    if (!left) return {false, base::NewError("qualified request expired")};
    request_timeout = std::min(request_timeout, *left);
  }
  // Rounded up to whole milliseconds, so the client never stops before the context does: 20.0004 s
  // becomes 20.001 s.
  const base::HttpClient request_client =
      client.Copy(std::chrono::ceil<std::chrono::milliseconds>(request_timeout));
  const std::string response_url = agent::DeviceURL(api_url, state.DeviceID, "/requests/" + envelope->ID + "/response");

  auto [request_ctx, cancel] = base::Context::WithTimeout(poll_ctx, request_timeout);
  std::function<void()> stop_watcher;
  if (fenced) {
    // Reached when the envelope has a generation but the adapter gives no instance identifier; the
    // request context is cancelled before the refusal.
    if (identifier == nullptr) {
      cancel();
      return {false, base::NewError("runtime instance unavailable")};
    }
    stop_watcher = watchRequest(request_ctx, cancel, client, api_url, instance, watch_interval, state, *envelope,
                                control_timeout);
  }
  // Work is true whatever forwarding returns; the watcher is stopped before the final cancel so
  // that it cannot outlive the request context.
  base::Error err =
      forwardBudgetedResponse(request_client, adapter, response_url, state.AgentToken, *envelope, request_ctx);
  if (stop_watcher) stop_watcher();
  cancel();
  return {true, err};
}

pollResult devicePollOnce(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                          const agent::State& state, adapters::RuntimeAdapter* adapter,
                          std::optional<std::chrono::nanoseconds> timeout) {
  // Runs with the default watch interval and control time-out.
  return devicePollContext(base::Context::WithoutCancel(ctx), client, api_url, state, adapter, nullptr, timeout);
}

std::function<void()> watchRequest(const base::ContextPtr& request_ctx, base::CancelFunc cancel,
                                   const base::HttpClient& client, const std::string& api_url,
                                   const std::string& instance, std::chrono::nanoseconds interval,
                                   const agent::State& state, const requestEnvelope& envelope,
                                   std::chrono::nanoseconds control_timeout) {
  // The group's context is the stop signal; it also ends with the request's.
  auto watcher = std::make_shared<base::TaskGroup>(request_ctx);
  // Both generation and instance are form-encoded into the query, so the service can match the
  // cancel answer to this exact request.
  const std::string url = agent::DeviceURL(
      api_url, state.DeviceID,
      "/requests/" + envelope.ID + "/control?" +
          base::FormEncode({{"generation", envelope.Generation}, {"runtime_instance", instance}}));
  const base::HttpClient control = client.Copy(std::chrono::ceil<std::chrono::milliseconds>(control_timeout));
  // The task captures its own copies of the token, URL and client, so it does not rely on state or
  // envelope outliving this call.
  const std::string token = state.AgentToken;
  watcher->Go([request_ctx, cancel, control, url, token, interval](const base::ContextPtr& stop) -> base::Error {
    // WaitFor returns true once the stop context ends, so the first check comes one interval after
    // start and each later one an interval after the previous check ended.
    while (!stop->WaitFor(interval)) {
      // Made on request_ctx, so a control call still running ends with the request.
      auto resp = agent::DeviceCall(request_ctx, control, "GET", url, token, std::nullopt, 200, kControlAnswerLimit);
      // Fails closed: only an explicit "cancel": false lets the request go on.
      bool go_on = false;
      if (resp.ok() && resp->head.status == 200) {
        const auto& reply = *resp->value;
        if (reply.ok() && reply->is_object()) {
          auto flag = reply->find("cancel");
          go_on = flag != reply->end() && flag->is_boolean() && !flag->get<bool>();
        }
      }
      if (!go_on) {
        cancel();
        break;
      }
    }
    return nullptr;  // a cancellation decided here is not a failure of the watcher
  });
  // Cancelling the group ends the loop's wait; cancelling the request context ends any control
  // call in progress; then the task is waited for.
  return [cancel, watcher] {
    watcher->Cancel();
    cancel();
    (void)watcher->Wait();  // the watcher never fails
  };
}

}  // namespace deviceagent
