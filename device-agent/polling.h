#pragma once
// One poll of the service for the next inference request: the GET, the
// checks of the envelope it returns, the request's time-out and, for a
// fenced (qualified) request, its deadline and cancel watcher; then the
// hand-over to forwarding. A request refused here gets no completion and is
// left to the service.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "adapters/runtime.h"
#include "agent/api.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "device-agent/forwarding.h"

namespace deviceagent {

// The request time-out when none is given.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{55};
inline constexpr std::chrono::seconds kMaxRequestTimeout{600};
// How often a fenced request's cancellation is asked for.
inline constexpr std::chrono::seconds kCancelWatchInterval{2};
// How long one of its control calls may take before it counts as a cancel.
inline constexpr std::chrono::seconds kControlCallTimeout{3};
// At most this much of a poll's answer is read.
inline constexpr size_t kPollAnswerLimit = 4194304;

// The plan's "timeout_seconds": a whole number from 1 to 600, else
// "unsupported approved request timeout".
base::Result<std::chrono::seconds> approvedRequestTimeout(const base::json::Value& plan);

struct pollResult {
  bool Work = false;  // a request was fetched and handed to forwarding
  base::Error Err;    // the poll's error, or the completion call's
};

// Called with true once a request passed its identity and generation
// checks, and with false when that poll returns. Must be safe to call from
// several polls at once.
using inFlightFunc = std::function<void(bool)>;

// One poll. ctx bounds the poll and is the parent of the request's context;
// client is used as it is for the poll; adapter may be null (every request
// is then refused by forwarding); timeout, when given, must be above 0 and
// at most 600 s; watch_interval and control_timeout are the cancel watcher's.
pollResult devicePollContext(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                             const agent::State& state, adapters::RuntimeAdapter* adapter,
                             const inFlightFunc& in_flight, std::optional<std::chrono::nanoseconds> timeout,
                             std::chrono::nanoseconds watch_interval = kCancelWatchInterval,
                             std::chrono::nanoseconds control_timeout = kControlCallTimeout);

// devicePollContext on ctx's clock but not ended with ctx, without in-flight
// callback, so a poll runs to its end even after its loop stopped.
pollResult devicePollOnce(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                          const agent::State& state, adapters::RuntimeAdapter* adapter,
                          std::optional<std::chrono::nanoseconds> timeout);

// Watches a fenced request: every `interval` (after the previous check
// ended) it asks the service's control endpoint whether the request was
// cancelled, and cancels request_ctx (through cancel) on anything but 200
// with "cancel": false, or no answer within control_timeout. Returns the
// stop operation: it cancels the request context and waits for the
// watcher's end.
std::function<void()> watchRequest(const base::ContextPtr& request_ctx, base::CancelFunc cancel,
                                   const base::HttpClient& client, const std::string& api_url,
                                   const std::string& instance, std::chrono::nanoseconds interval,
                                   const agent::State& state, const requestEnvelope& envelope,
                                   std::chrono::nanoseconds control_timeout = kControlCallTimeout);

}  // namespace deviceagent
