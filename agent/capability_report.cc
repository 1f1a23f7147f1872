/*
 * Sends the capability report to the device service as a negotiation. A baseline report goes
 * first; then, depending on flags in the service's answer, Intel CPU evidence and capacity data
 * follow as further reports. submitNegotiatedFacts fixes the order and receives the two extension
 * steps as closures, which submitCapabilityProbeWith builds from its fact sources.
 * refreshCapability asks the status endpoint whether a new report is needed and resubmits if so,
 * and maintainCapabilityEvery repeats that on a ticker. Every call here uses a client copy with a
 * 5 second timeout.
 */
#include <algorithm>
#include <map>

#include "agent/api.h"
#include "agent/capability.h"
#include "base/log.h"
#include "base/tasks.h"
#include "platform/probes/tool_paths.h"

namespace agent {
namespace {

// Timeout for each client copy made in this file.
constexpr auto kReportTimeout = std::chrono::seconds(5);
// Size limit for the baseline answer, which carries the negotiation flags.
constexpr size_t kNegotiationLimit = 16384;
// Size limit for the capability-status answer.
constexpr size_t kStatusLimit = 4096;

// Keys removed from the baseline; they belong to the capacity extension, which is sent only when
// the service asks for it.
const char* const kNotBaseline[] = {"memory_pressure",        "runtime_version",        "capacity_protocol",
                                    "available_memory_bytes", "installed_memory_bytes", "resource_observation",
                                    "host_reserve_bytes"};

// Keys copied from the intelCPUFacts evidence into the Intel report, and afterwards into facts.
const char* const kIntelKeys[] = {"intel_cpu_protocol", "os_version", "cpu_features"};

// POSTs one report on a 5 s copy of the client that never follows redirects.
// read_status and limit as in DeviceCall.
base::Result<base::JSONResponse> PostReport(const base::ContextPtr& ctx, const DeviceClient& device,
                                            const base::json::Value& facts, int read_status, size_t limit) {
  auto body = reportBody(facts);
  if (!body) return base::WrapPrefix("encode capability report", body.error());
  return DeviceCall(ctx, device.client.Copy(kReportTimeout), "POST", device.URL("/capability-reports"),
                    device.agent_token, *body, read_status, limit);
}

}  // namespace

// Copies every top-level key except those in kNotBaseline; nested values are copied whole.
base::json::Value baselineOf(const base::json::Value& facts) {
  base::json::Value out = base::json::Value::object();
  for (auto it = facts.begin(); it != facts.end(); ++it) {
    bool left_out = std::any_of(std::begin(kNotBaseline), std::end(kNotBaseline),
                                [&](const char* k) { return it.key() == k; });
    if (!left_out) out[it.key()] = it.value();
  }
  return out;
}

// Produces the body {"facts": ...}; encoding failures come back from base::json::Write as errors.
base::Result<std::string> reportBody(const base::json::Value& facts) {
  // The facts are a map (keys sorted); the records inside keep field order.
  std::map<std::string, const base::json::Value*> sorted;
  for (auto it = facts.begin(); it != facts.end(); ++it) sorted[it.key()] = &it.value();
  base::json::Value ordered = base::json::Value::object();
  for (const auto& [k, v] : sorted) ordered[k] = *v;
  base::json::Value body = base::json::Value::object();
  body["facts"] = std::move(ordered);
  return base::json::Write(body);
}

// Fails when the round trip exceeds 5 s. Otherwise nanoseconds are rounded up to whole
// milliseconds: 1 ns gives 1, 2000000 ns gives 2, and 2000001 ns gives 3.
base::Result<base::json::Value> resourceObservation(base::SysTime measured_at, std::chrono::nanoseconds round_trip) {
  if (round_trip > std::chrono::seconds(5)) return base::NewError("network observation unavailable");
  int64_t ms = (static_cast<int64_t>(round_trip.count()) + 999999) / 1000000;
  base::json::Value obs = base::json::Value::object();
  obs["measured_at"] = base::FormatRFC3339Nano(measured_at);
  obs["storage_scope"] = "agent_model_volume";
  base::json::Value network = base::json::Value::object();
  network["path"] = "agent_control_plane";
  network["round_trip_ms"] = ms;
  obs["network"] = std::move(network);
  return obs;
}

// Succeeds only on status 202; any other status is an error even though the post itself completed.
base::Error postCapacityExtension(const base::ContextPtr& ctx, const DeviceClient& device,
                                  const base::json::Value& facts) {
  // The answer is not read.
  auto resp = PostReport(ctx, device, facts, 0, 0);
  if (!resp) return resp.error();
  if (resp->head.status != 202) return base::NewError("capacity probe was not accepted");
  return nullptr;
}

// Returns a step that collects Intel evidence for architecture; on hosts that are not amd64 it
// does nothing. It posts the baseline plus the evidence, and the evidence keys are merged into
// facts only after that report is accepted, so a later capacity report carries them too.
IntelStep intelExtensionStep(const std::string& architecture, ProbeFunc probe) {
  return [architecture, probe](const base::ContextPtr& ctx, const DeviceClient& device,
                               base::json::Value& facts) -> base::Error {
    auto evidence = intelCPUFacts("darwin", architecture, probe);
    if (!evidence) return evidence.error();
    if (!evidence->has_value()) return nullptr;
    const base::json::Value& ev = **evidence;
    base::json::Value report = baselineOf(facts);
    for (const char* k : kIntelKeys) report[k] = ev[k];
    if (auto err = postCapacityExtension(ctx, device, report)) return err;
    for (const char* k : kIntelKeys) facts[k] = ev[k];
    return nullptr;
  };
}

// Returns a step that adds the capacity fields, capacity_protocol 1 and any observation to facts,
// then posts the whole object. If capacity facts cannot be gathered, it succeeds without posting.
// facts keeps the additions even when the post fails.
CapacityStep capacityExtensionStep(const std::string& architecture, ProbeFunc probe) {
  return [architecture, probe](const base::ContextPtr& ctx, const DeviceClient& device, base::json::Value& facts,
                               const std::optional<base::json::Value>& observation) -> base::Error {
    auto capacity = capacityFactsFor("unverified", "darwin", architecture, probe);
    if (!capacity) return nullptr;
    capacity->AddTo(facts);
    facts["capacity_protocol"] = 1;
    if (observation) facts["resource_observation"] = *observation;
    return postCapacityExtension(ctx, device, facts);
  };
}

// Posts the baseline and reads the three flags from the answer. The Intel step runs before the
// capacity step, and an Intel failure stops the sequence. A null answer leaves every flag false.
base::Error submitNegotiatedFacts(const base::ContextPtr& ctx, const DeviceClient& device, base::json::Value& facts,
                                  const CapacityStep& capacity, const IntelStep& intel) {
  const base::json::Value baseline = baselineOf(facts);
  // Counted on the caller's clock, so a test sets the round trip exactly.
  const auto started = ctx->Now();
  // Wall-clock time just before the baseline post, later reported as measured_at.
  const auto measured_at = std::chrono::system_clock::now();
  auto resp = PostReport(ctx, device, baseline, 202, kNegotiationLimit);
  if (!resp) return resp.error();
  if (resp->head.status != 202) {
    return base::NewError("baseline capability probe returned " + resp->head.Line());
  }

  // An answer that does not decode means an older service: the baseline
  // alone completes the report.
  const auto& answer = *resp->value;
  if (!answer || !(answer->is_object() || answer->is_null())) return nullptr;
  bool want_intel = false, want_capacity = false, want_resources = false;
  // If any of the three flags cannot be read as a boolean, the baseline alone completes the
  // report, as with an older service.
  if (answer->is_object() && (!base::json::GetBool(*answer, "intel_cpu_probe_v1", want_intel) ||
                              !base::json::GetBool(*answer, "capacity_probe_v1", want_capacity) ||
                              !base::json::GetBool(*answer, "resource_evidence_v1", want_resources))) {
    return nullptr;
  }

  if (want_intel) {
    if (auto err = intel(ctx, device, facts)) return err;
  }
  // Without the capacity flag, the resource flag has no effect.
  if (!want_capacity) return nullptr;
  std::optional<base::json::Value> observation;
  if (want_resources) {
    // The round trip runs on the caller's clock from before the baseline post until now, so it
    // includes the Intel step when that step ran.
    auto obs = resourceObservation(measured_at, ctx->Now() - started);
    if (!obs) return obs.error();
    observation = std::move(*obs);
  }
  return capacity(ctx, device, facts, observation);
}

// Facts are gathered once; both extension steps share the same architecture and probe from
// sources.
base::Error submitCapabilityProbeWith(const base::ContextPtr& ctx, const DeviceClient& device,
                                      const FactSources& sources) {
  base::json::Value facts = probeFactsWith(sources);
  return submitNegotiatedFacts(ctx, device, facts,
                               capacityExtensionStep(sources.architecture, sources.probe),
                               intelExtensionStep(sources.architecture, sources.probe));
}

base::Error SubmitCapabilityProbe(const base::ContextPtr& ctx, const DeviceClient& device) {
  return submitCapabilityProbeWith(ctx, device, DefaultFactSources());
}

// A non-200 status, an undecodable answer, or a non-object answer without a boolean
// refresh_required is an error; a null answer means no refresh is needed. A resubmit happens only
// when refresh is required and the context is not done.
base::Error refreshCapability(const base::ContextPtr& ctx, const DeviceClient& device, const ResubmitFunc& resubmit) {
  const DeviceClient copy = device.Copy(kReportTimeout);
  auto resp = DeviceCall(ctx, copy.client, "GET", copy.URL("/capability-status"), copy.agent_token, std::nullopt, 200,
                         kStatusLimit);
  if (!resp) return resp.error();
  if (resp->head.status != 200) return base::NewError("capability status unavailable");
  const auto& answer = *resp->value;
  if (!answer) return answer.error();
  bool required = false;
  if (!answer->is_null() && (!answer->is_object() || !base::json::GetBool(*answer, "refresh_required", required))) {
    return base::NewError("invalid capability status response");
  }
  if (!required || ctx->Done()) return nullptr;
  // The report, like every call but the status question, does not end with
  // the caller's context: only its client's time-out ends it.
  return resubmit(base::Context::WithoutCancel(ctx), copy);
}

// Runs refresh once immediately, then once per tick until ticker.Next() returns false. Failures
// are logged only while the context is live, and the loop continues after them.
void maintainCapabilityEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds interval,
                             const std::function<base::Error()>& refresh,
                             const std::function<void(std::string_view)>& log) {
  base::Ticker ticker(ctx, interval);
  do {
    if (refresh() && !ctx->Done()) log("automatic capability refresh unavailable; current runtime unchanged");
  } while (ticker.Next());
}

// Refreshes every 30 s through the real resubmit path and logs through base::LogPrint.
void MaintainCapability(const base::ContextPtr& ctx, const DeviceClient& device) {
  maintainCapabilityEvery(
      ctx, std::chrono::seconds(30), [&] { return refreshCapability(ctx, device, SubmitCapabilityProbe); },
      [](std::string_view line) { base::LogPrint(line); });
}

}  // namespace agent
