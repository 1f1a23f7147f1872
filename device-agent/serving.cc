/*
 * Runs the serving loop for a prepared runtime. runDedicatedAgentContext starts the
 * pending-installation monitor, fetches the approved configuration, checks that it still matches
 * the prepared runtime, and then hands off to one of two paths. The plain path sends heartbeats on
 * a fixed rhythm and checks the configuration hash on each tick. It also asks a poller task for
 * one device-request poll at a time through a shared pollChannel, but only while the last
 * heartbeat found the runtime ready. The qualified path runs a pool of polling workers gated by a
 * shared ready flag and in-flight counter, which its supervising loop of heartbeats and checks
 * keeps current.
 */
#include "device-agent/serving.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/capability.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/sys.h"
#include "base/text.h"
#include "device-agent/plan_values.h"
#include "device-agent/polling.h"
#include "device-agent/reconciliation.h"
#include "device-agent/staging.h"
#include "device-agent/status.h"

namespace deviceagent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound on the health client's time-out; healthClient lowers any longer or unset (zero)
// time-out to this.
constexpr std::chrono::seconds kHealthTimeout{5};

// Largest worker pool qualifiedWorkerLimit accepts for the plan's max_concurrency.
constexpr int kMaxWorkers = 64;

// The plain path's one poll at a time. The loop asks for a poll; the poller
// runs it on its own thread and leaves the result, which it can always do
// without waiting (room for one, and the loop never asks again before it
// took the last). Once the loop has gone, the poller ends after its current
// poll.
struct pollChannel {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the loop to ask for a poll and cleared by the poller as it takes the request; the loop
  // keeps poll_at empty while a poll runs, so it never asks twice.
  bool wanted = false;
  // Set by the loop's closer on return. Because the poller checks wanted first, a request already
  // made still runs even after closing.
  bool closed = false;
  // At most one result is held, and the loop swaps it out before it can ask again.
  std::optional<pollResult> result;
};

// Poller body: waits for a request, runs devicePollOnce outside the lock with the given time-out,
// then stores the result and wakes the loop.
void RunPoller(const base::ContextPtr& ctx, const std::shared_ptr<pollChannel>& ch, const agent::DeviceClient& device,
               const std::shared_ptr<adapters::RuntimeAdapter>& adapter, std::chrono::nanoseconds timeout) {
  const agent::State state{device.device_id, device.agent_token};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ch->mu);
      ch->cv.wait(lock, [&] { return ch->wanted || ch->closed; });
      // Woken by closed alone: no request is pending, so the poller ends.
      if (!ch->wanted) return;
      ch->wanted = false;
    }
    // Not ended with the loop: a request taken runs to its completion.
    pollResult r = devicePollOnce(ctx, device.client, device.base_url, state, adapter.get(), timeout);
    std::lock_guard<std::mutex> lock(ch->mu);
    // Never overwrites an untaken result, because the loop sets wanted only after swapping out the
    // previous one.
    ch->result = std::move(r);
    ch->cv.notify_all();
  }
}

// The pending-installation monitor runs for the loop's life and is waited
// for on every way out.
class monitorGuard {
 public:
  explicit monitorGuard(std::function<void()> stop) : stop_(std::move(stop)) {}
  // Calls stop on every way out of runDedicatedAgentContext, so the monitor is cancelled and
  // joined even on early error returns.
  ~monitorGuard() { stop_(); }
  monitorGuard(const monitorGuard&) = delete;
  monitorGuard& operator=(const monitorGuard&) = delete;

 private:
  std::function<void()> stop_;
};

// Starts with one heartbeat. It then runs a single wait loop that wakes at the earliest of the
// next tick, the next poll time and ctx's deadline, or when a poll result arrives or ctx ends.
base::Error PlainPath(const base::ContextPtr& ctx, const agent::DeviceClient& device, const std::string& key,
                      const preparedRuntime& prepared, const agentSchedule& schedule, const servingOptions& options,
                      const std::string& plan_hash, std::chrono::nanoseconds request_timeout) {
  // After every heartbeat the service took, the status says again whether
  // the runtime serves, so that it never goes stale, nor says "serving"
  // for a runtime that has gone.
  auto report = [&](const heartbeatResult& hb) {
    if (options.Status != nullptr) {
      options.Status->Write(hb.ready ? product::kStatusServing : product::kStatusRuntimeUnavailable);
    }
  };
  heartbeatResult first = sendDedicatedHeartbeat(ctx, device, prepared);
  // A failure caused by ctx ending returns no error, as every return on a finished ctx does.
  if (first.err) return ctx->Done() ? nullptr : first.err;
  report(first);
  bool ready = first.ready;

  auto ch = std::make_shared<pollChannel>();
  std::optional<base::TaskGroup> own;
  base::TaskGroup* group = options.Lingering;
  // Without a lingering group, the poller runs in a group of its own whose context does not end
  // with ctx, so a poll already running completes.
  if (group == nullptr) group = &own.emplace(base::Context::WithoutCancel(ctx));
  // ch is captured as a shared pointer, so the channel outlives PlainPath while a lingering poller
  // still uses it.
  group->Go([ch, device, adapter = prepared.Adapter, request_timeout](const base::ContextPtr& poller) {
    RunPoller(poller, ch, device, adapter, request_timeout);
    return base::Error();
  });
  std::weak_ptr<pollChannel> weak = ch;
  // Cancelling ctx wakes the loop's wait on cv. The hook holds only a weak pointer, so it never
  // keeps the channel alive.
  const int hook = ctx->OnCancel([weak] {
    if (auto c = weak.lock()) {
      std::lock_guard<std::mutex> lock(c->mu);
      c->cv.notify_all();
    }
  });
  // Runs on every return: removes the cancel hook and marks the channel closed so an idle poller
  // ends. Declared after own, so it is destroyed first, and closed is set before own is torn down.
  struct closer {
    std::shared_ptr<pollChannel> ch;
    base::ContextPtr ctx;
    int hook;
    ~closer() {
      ctx->RemoveOnCancel(hook);
      std::lock_guard<std::mutex> lock(ch->mu);
      ch->closed = true;
      ch->cv.notify_all();
    }
  } close_on_return{ch, ctx, hook};

  const auto interval = schedule.HeartbeatInterval;
  const auto start = Clock::now();
  auto next_tick = start + interval;
  // The first poll is due at once. poll_at is rearmed PollRearm after each result.
  std::optional<Clock::time_point> poll_at = start;  // unarmed while a poll runs
  for (;;) {
    auto until = next_tick;
    if (poll_at && *poll_at < until) until = *poll_at;
    // until is the earliest wake time. Example: next tick at start+30 s, poll at start+5 s, no
    // deadline gives a wake at start+5 s.
    if (auto deadline = ctx->Deadline(); deadline && *deadline < until) until = *deadline;
    std::optional<pollResult> result;
    {
      std::unique_lock<std::mutex> lock(ch->mu);
      // Wakes early for a result or for ctx's end, which the cancel hook signals. On a timeout,
      // the checks below decide what is due.
      ch->cv.wait_until(lock, until, [&] { return ch->result.has_value() || ctx->Done(); });
      if (ctx->Done()) return nullptr;
      result.swap(ch->result);
    }
    const auto now = Clock::now();
    // A result is handled on its own: poll_at is rearmed and the loop waits again, so a tick that
    // is also due is handled on the next pass.
    if (result) {
      // The error's own text may carry what the service sent; it stays out.
      if (result->Err) base::LogPrint("device request poll failed");
      poll_at = now + options.PollRearm;
      continue;
    }
    if (poll_at && now >= *poll_at) {
      // Polls only while the last heartbeat found the runtime ready; otherwise it looks again
      // PollRearm later.
      if (ready) {
        poll_at.reset();
        std::lock_guard<std::mutex> lock(ch->mu);
        ch->wanted = true;
        ch->cv.notify_all();
      } else {
        poll_at = now + options.PollRearm;
      }
      continue;
    }
    if (now >= next_tick) {
      // Ticks missed while busy collapse into one; the rhythm stays.
      next_tick = start + ((now - start) / interval + 1) * interval;
      // A call cut short by the context's end is that end, not a failure.
      auto config = agent::FetchConfiguration(ctx, device, key);
      if (ctx->Done()) return nullptr;
      // A failed fetch and a changed plan hash both end serving with the same error.
      if (!config.ok() || config->PlanHash != plan_hash) {
        return base::NewError("approved configuration is unavailable or changed");
      }
      heartbeatResult hb = sendDedicatedHeartbeat(ctx, device, prepared);
      if (ctx->Done()) return nullptr;
      if (hb.err) return hb.err;
      report(hb);
      ready = hb.ready;
    }
  }
}

}  // namespace

base::HttpClient healthClient(const base::HttpClient& client) {
  const auto timeout = client.options().timeout;
  // Example: a 30 s or unset time-out becomes 5 s, while 2 s stays 2 s.
  if (timeout.count() == 0 || timeout > kHealthTimeout) return client.Copy(kHealthTimeout);
  return client.Copy(timeout);
}

heartbeatResult sendDedicatedHeartbeat(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                       const preparedRuntime& prepared, std::optional<int32_t> in_flight) {
  adapters::RuntimeAdapter* adapter = prepared.Adapter.get();
  const base::HttpClient health = healthClient(device.client);
  // A null adapter counts as unhealthy, and the digest is asked for only from a healthy runtime.
  const bool healthy = adapter != nullptr && adapter->Healthy(health);
  std::string digest;
  if (healthy) {
    // Only the digest matters; a failed check leaves it empty.
    auto got = adapter->ModelDigest(health, prepared.Model);
    if (got.ok()) digest = *got;
  }
  int64_t memory_used = 0;
  auto* identifier = adapter ? adapters::Find<adapters::InstanceIdentifier>(adapter) : nullptr;
  // Memory in use is installed minus available, sent only for an adapter with a non-empty instance
  // id. It stays 0 when the facts are missing or available exceeds installed; for example, 16 GiB
  // installed and 6 GiB available gives 10 GiB.
  if (identifier != nullptr && !identifier->InstanceID().empty()) {
    auto facts = agent::CapacityFacts("");
    if (facts && facts->AvailableMemoryBytes <= facts->InstalledMemoryBytes) {
      memory_used = facts->InstalledMemoryBytes - facts->AvailableMemoryBytes;
    }
  }
  agent::Heartbeat record;
  record.ConnectorOK = true;
  record.RuntimeOK = healthy;
  // Ready needs a healthy runtime serving exactly the prepared digest.
  record.ModelReady = healthy && digest == prepared.Digest;
  record.ActualModelDigest = digest;
  record.ActiveRequests = in_flight.value_or(0);
  record.QueueDepth = 0;
  record.MemoryUsed = memory_used;
  record.AgentVersion = agent::Version;
  base::Error err = agent::SendHeartbeat(ctx, device, record);
  // The service idles between heartbeats: what the heap freed since (the
  // start's work above all) goes back to the system.
  base::sys::ReturnFreeMemory();
  // ready is returned even when sending failed, so callers check err separately.
  return {record.ModelReady, err};
}

base::Error runDedicatedAgentContext(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                     const std::string& key, const preparedRuntime& prepared,
                                     const agentSchedule& schedule, const servingOptions& options) {
  // The monitor is started before anything can fail, so it runs beside both paths and is stopped
  // on every return.
  monitorGuard monitor(monitorPreparation(ctx, device, key));
  auto config = agent::FetchConfiguration(ctx, device, key);
  if (ctx->Done()) return nullptr;
  if (!config.ok()) return config.error();
  auto rebuilt = runtimeFromConfiguration(*config);
  if (!rebuilt.ok()) return rebuilt.error();
  // A prepared runtime is not swapped in place, so any difference in adapter name, model or digest
  // ends serving.
  if (prepared.Adapter == nullptr || rebuilt->Adapter->Name() != prepared.Adapter->Name() ||
      rebuilt->Model != prepared.Model || rebuilt->Digest != prepared.Digest) {
    return base::NewError("approved configuration changed; restart the Device Agent to prepare the new runtime");
  }
  auto timeout = approvedRequestTimeout(config->Plan);
  if (!timeout.ok()) return timeout.error();
  if (planValue(config->Plan, "qualified_profile") != nullptr) {
    // The pool keeps the heartbeat interval and uses PollRearm as its poll interval.
    agentSchedule pool{schedule.HeartbeatInterval, options.PollRearm, options.PollRearm};
    return runQualifiedWorkers(ctx, device, key, prepared, *config, pool, *timeout, options);
  }
  return PlainPath(ctx, device, key, prepared, schedule, options, config->PlanHash, *timeout);
}

// Each check fails with its own error. The profile version must be exactly 1, and max_concurrency
// a whole number from 1 to 64 (8 passes, 2.5 or 65 fail). The adapter must expose a 64-character
// lowercase hex instance id.
base::Result<int> qualifiedWorkerLimit(const preparedRuntime& prepared, const agent::Configuration& configuration) {
  const base::json::Value* profile = planObject(configuration.Plan, "qualified_profile");
  auto version = profile ? planNumber(*profile, "version") : std::nullopt;
  if (!version || *version != 1) return base::NewError("unsupported worker protocol");
  auto limit = planNumber(configuration.Plan, "max_concurrency");
  auto whole = limit ? integralNumber(*limit) : std::nullopt;
  if (!whole || *whole < 1 || *whole > kMaxWorkers) return base::NewError("invalid worker limit");
  auto* identifier = prepared.Adapter ? adapters::Find<adapters::InstanceIdentifier>(prepared.Adapter.get()) : nullptr;
  if (identifier == nullptr || !base::IsLowerHex(identifier->InstanceID(), 64)) {
    return base::NewError("runtime instance fence unavailable");
  }
  return static_cast<int>(*whole);
}

// Starts limit workers that poll while ready is set, supervises them on the heartbeat ticker until
// ctx ends or a check fails, then cancels and joins them.
base::Error runQualifiedWorkers(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                const std::string& key, const preparedRuntime& prepared,
                                const agent::Configuration& configuration, const agentSchedule& schedule,
                                std::chrono::nanoseconds request_timeout, const servingOptions& options) {
  const agent::State state{device.device_id, device.agent_token};
  auto limit = qualifiedWorkerLimit(prepared, configuration);
  if (!limit.ok()) return limit.error();

  // Shared with every worker: in_flight is counted through count and sent in heartbeats; ready is
  // written only by the supervising loop and gates polling.
  auto in_flight = std::make_shared<std::atomic<int32_t>>(0);
  auto ready = std::make_shared<std::atomic<bool>>(false);
  // Cancelled and joined when the pool returns; each worker ends only after
  // its current request has been completed.
  base::TaskGroup workers(ctx);
  const base::ContextPtr pool = workers.context();
  const auto poll_interval = schedule.PollInterval;
  const auto watch = options.CancelWatch;
  const inFlightFunc count = [in_flight](bool up) { *in_flight += up ? 1 : -1; };
  for (int i = 0; i < *limit; ++i) {
    workers.Go([=, adapter = prepared.Adapter](const base::ContextPtr& wctx) -> base::Error {
      auto next = Clock::now();
      for (;;) {
        const auto now = Clock::now();
        // A true WaitFor ends the worker, as does a context already done; the first pass polls at
        // once.
        if (next > now && wctx->WaitFor(next - now)) return nullptr;
        if (wctx->Done()) return nullptr;
        if (ready->load()) {
          (void)devicePollContext(wctx, device.client, device.base_url, state, adapter.get(), count, request_timeout,
                                  watch);
        }
        // The next poll is timed from the end of this one, so a long request delays it rather than
        // stacking polls.
        next = Clock::now() + poll_interval;
      }
    });
  }

  const serviceStatusWriter* status = options.PoolWritesStatus ? options.Status : nullptr;
  base::Error result;
  auto probe_due = Clock::now() + options.ProbeInterval;
  base::Ticker ticker(pool, schedule.HeartbeatInterval);
  do {
    if (Clock::now() >= probe_due && !agent::SubmitCapabilityProbe(pool, device)) {
      probe_due = Clock::now() + options.ProbeInterval;
    }
    auto config = agent::FetchConfiguration(pool, device, key);
    if (pool->Done()) break;
    if (!config.ok() || config->PlanHash != configuration.PlanHash) {
      // ready is cleared so workers take no new requests before the pool is cancelled.
      ready->store(false);
      result = base::NewError("approved configuration changed");
      break;
    }
    heartbeatResult hb = sendDedicatedHeartbeat(pool, device, prepared, in_flight->load());
    if (pool->Done()) break;
    // Workers poll only while the last heartbeat was delivered and found the runtime ready.
    ready->store(hb.ready && !hb.err);
    if (status != nullptr) {
      status->Write(hb.ready && !hb.err ? product::kStatusServing : product::kStatusRuntimeUnavailable);
    }
    // Not ready with a send error waits for the next tick; not ready with the heartbeat delivered
    // ends serving.
    if (!hb.ready) {
      if (!hb.err) {
        result = base::NewError("runtime unavailable");
        break;
      }
      continue;
    }
    // Reconciliation is asked only while no request is in flight.
    if (in_flight->load() == 0 && runtimeNeedsReconciliation(pool, device)) {
      result = base::NewError("runtime requires confirmed termination");
      break;
    }
  } while (ticker.Next());
  // Cancels the workers' context and waits; a worker in the middle of a request finishes it first.
  workers.Cancel();
  (void)workers.Wait();  // workers report nothing
  return result;
}

}  // namespace deviceagent
