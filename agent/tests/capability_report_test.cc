// Negotiated capability reports and the capability-status call against the
// service simulator.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/capability.h"
#include "agent/tests/fake_probe.h"
#include "testing/service_sim.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbe;
using testing::GiB;
using testing::HealthyMac;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// Every report test matches requests on this path, so each case's device id must stay "dev-1" for
// its reports to be counted.
base::ContextPtr Background() { return base::Context::Background(); }

const char* const kReports = "/device-agent/v1/devices/dev-1/capability-reports";

// Sets only a ten-second time-out on the client; the redirect policy is left as the options'
// default.
base::HttpClient Client() {
  base::HttpClientOptions options;
  options.timeout = 10s;
  return base::HttpClient(options);
}

// Fixes every fact source except the architecture and the probe. The baseline body checked byte
// for byte later shows these values: free storage 1000, no "docker" command, and one adapter named
// llamacpp.
FactSources Sources(const std::string& arch, FakeProbe& probe) {
  FactSources s;
  s.architecture = arch;
  s.probe = probe.fn();
  s.free_storage = [] { return int64_t(1000); };
  s.command_available = [](const std::string&) { return false; };
  s.runtime_names = [] { return base::json::Value::parse(R"([{"name":"llamacpp"}])"); };
  return s;
}

// Answers the baseline with `first` and every later report with `later`.
// With a clock, each report's round trip takes `took` on it.
void ScriptReports(ServiceSim& sim, SimResponse first, SimResponse later = SimResponse::Status(202),
                   base::ManualClockPtr clock = nullptr, std::chrono::nanoseconds took = 0ns) {
  // The counter sits behind a shared_ptr so that every copy of the by-value handler shares it. The
  // post-increment means only the very first POST, the baseline, sees zero and gets `first`.
  auto n = std::make_shared<int>(0);
  sim.On("POST", kReports, [=](const RecordedRequest&) {
    // The clock moves before the answer goes back, so the code under test measures a round trip of
    // exactly `took`, whatever the real delay.
    if (clock) clock->Advance(took);
    return (*n)++ == 0 ? first : later;
  });
}

// A context on a clock of the test's own: the reports' round trips are what
// the sim says they took, however slow the machine.
struct TestClock {
  base::ManualClockPtr clock = std::make_shared<base::ManualClock>();
  // The context runs on the test's manual clock. Time passes only when a handler advances it.
  std::pair<base::ContextPtr, base::CancelFunc> ctx = base::Context::WithClock(base::Context::Background(), clock);
  // Cancels the context when the case's TestClock goes out of scope, so each loop iteration
  // releases its own context.
  ~TestClock() { ctx.second(); }
};

// Parses the recorded body and takes its "facts" member. Every report is expected to nest its
// facts there.
base::json::Value FactsOf(const RecordedRequest& r) { return base::json::Value::parse(r.body)["facts"]; }

// Each case fixes the answer to the baseline and the answer to every later report. `sent` lists,
// in order, which kind of report each recorded POST must be; its length is also the number of
// POSTs expected.
TEST(CapabilityReportTest, NegotiationTable) {
  struct Case {
    const char* name;
    std::string arch;
    SimResponse answer;
    SimResponse later;
    std::function<void(FakeProbe&)> tweak;
    std::string error;              // "" for success
    std::vector<std::string> sent;  // what each report carried: base, intel, capacity, capacity+obs
  } cases[] = {
      {"empty object", "arm64", SimResponse::Json(202, "{}"), SimResponse::Status(202), nullptr, "", {"base"}},
      {"empty answer", "amd64", SimResponse::Status(202), SimResponse::Status(202), nullptr, "", {"base"}},
      {"not json", "amd64", SimResponse::Json(202, "<html>"), SimResponse::Status(202), nullptr, "", {"base"}},
      {"wrong type", "amd64", SimResponse::Json(202, R"({"capacity_probe_v1":"yes"})"), SimResponse::Status(202),
       nullptr, "", {"base"}},
      {"resource evidence alone", "arm64", SimResponse::Json(202, R"({"resource_evidence_v1":true})"),
       SimResponse::Status(202), nullptr, "", {"base"}},
      {"capacity only", "arm64", SimResponse::Json(202, R"({"capacity_probe_v1":true})"), SimResponse::Status(202),
       nullptr, "", {"base", "capacity"}},
      {"all three on arm64", "arm64",
       SimResponse::Json(202, R"({"intel_cpu_probe_v1":true,"capacity_probe_v1":true,"resource_evidence_v1":true})"),
       SimResponse::Status(202), nullptr, "", {"base", "capacity+obs"}},
      {"all three on x86_64", "amd64",
       SimResponse::Json(202, R"({"intel_cpu_probe_v1":true,"capacity_probe_v1":true,"resource_evidence_v1":true})"),
       SimResponse::Status(202), nullptr, "", {"base", "intel", "capacity+obs"}},
      {"intel only", "amd64", SimResponse::Json(202, R"({"intel_cpu_probe_v1":true})"), SimResponse::Status(202),
       nullptr, "", {"base", "intel"}},
      {"sw_vers failing", "amd64",
       SimResponse::Json(202, R"({"intel_cpu_probe_v1":true,"capacity_probe_v1":true,"resource_evidence_v1":true})"),
       SimResponse::Status(202), [](FakeProbe& p) { p.Fail("sw_vers -productVersion"); },
       "Intel CPU evidence unavailable", {"base"}},
      {"baseline refused", "amd64", SimResponse::Status(500), SimResponse::Status(202), nullptr,
       "baseline capability probe returned 500 Internal Server Error", {"base"}},
      {"baseline answered 200", "amd64", SimResponse::Json(200, "{}"), SimResponse::Status(202), nullptr,
       "baseline capability probe returned 200 OK", {"base"}},
      {"intel extension refused", "amd64",
       SimResponse::Json(202, R"({"intel_cpu_probe_v1":true,"capacity_probe_v1":true})"), SimResponse::Status(400),
       nullptr, "capacity probe was not accepted", {"base", "intel"}},
      {"capacity extension refused", "arm64", SimResponse::Json(202, R"({"capacity_probe_v1":true})"),
       SimResponse::Status(409), nullptr, "capacity probe was not accepted", {"base", "capacity"}},
      {"capacity not measurable", "arm64", SimResponse::Json(202, R"({"capacity_probe_v1":true})"),
       SimResponse::Status(202), [](FakeProbe& p) { p.Fail("vm_stat"); }, "", {"base"}},
  };
  ServiceSim sim;
  for (const auto& c : cases) {
    sim.Reset();
    TestClock t;
    // Every report's round trip takes 1500 ms on the test clock. For "all three on x86_64", the
    // capacity report is third (index 2), so its round_trip_ms must be 3000.
    ScriptReports(sim, c.answer, c.later, t.clock, 1500ms);
    // A 32 GiB healthy probe; installed_memory_bytes on a capacity report is checked against that
    // size.
    FakeProbe probe = HealthyMac(32 * GiB);
    // Making one probe command fail shows what each failure costs. A failing sw_vers ends the
    // negotiation with an error after the baseline. A failing vm_stat just drops the capacity
    // report without an error.
    if (c.tweak) c.tweak(probe);
    // The base URL carries a trailing "/" here, yet the requests must still land on kReports.
    auto err = submitCapabilityProbeWith(t.ctx.first, {Client(), sim.DeviceAgentURL() + "/", "dev-1", "tok-1"},
                                         Sources(c.arch, probe));
    EXPECT_EQ(base::Text(err), c.error) << c.name;
    auto reqs = sim.RequestsTo(kReports);
    ASSERT_EQ(reqs.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1") << c.name;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
      auto facts = FactsOf(r);
      const std::string& kind = c.sent[i];
      EXPECT_EQ(facts["architecture"], c.arch) << c.name;
      EXPECT_EQ(facts["platform"], "darwin") << c.name;
      // A prefix test, true for both "capacity" and "capacity+obs". The memory, pressure and
      // runtime keys belong only to those two kinds.
      const bool capacity = kind.rfind("capacity", 0) == 0;
      for (const char* k : {"installed_memory_bytes", "available_memory_bytes", "host_reserve_bytes",
                            "memory_pressure", "runtime_version"})
        EXPECT_EQ(facts.contains(k), capacity) << c.name << " " << kind << " " << k;
      EXPECT_EQ(facts.contains("capacity_protocol"), capacity) << c.name << " " << kind;
      EXPECT_EQ(facts.contains("resource_observation"), kind == "capacity+obs") << c.name << " " << kind;
      // cpu_features must appear on the Intel report itself. On amd64 it must also appear on a
      // later capacity report, but only when an Intel report was sent earlier in the same case.
      const bool intel = kind == "intel" || (capacity && c.arch == "amd64" &&
                                             std::find(c.sent.begin(), c.sent.end(), "intel") != c.sent.end());
      EXPECT_EQ(facts.contains("cpu_features"), intel) << c.name << " " << kind;
      if (capacity) {
        // Capacity reports claim protocol 1. They report the runtime version as "unverified", not
        // a measured value.
        EXPECT_EQ(facts["capacity_protocol"], 1);
        EXPECT_EQ(facts["runtime_version"], "unverified");
        EXPECT_EQ(facts["installed_memory_bytes"].get<int64_t>(), 32 * GiB);
      }
      // The observation pins its storage scope and network path to fixed names.
      if (kind == "capacity+obs") {
        const auto& obs = facts["resource_observation"];
        EXPECT_EQ(obs["storage_scope"], "agent_model_volume");
        EXPECT_EQ(obs["network"]["path"], "agent_control_plane");
        // From the baseline's start to the capacity report: every report before it.
        EXPECT_EQ(obs["network"]["round_trip_ms"].get<int64_t>(), 1500 * static_cast<int64_t>(i)) << c.name;
        // measured_at must parse as RFC 3339; its exact value depends on the clock.
        EXPECT_TRUE(base::ParseRFC3339(obs["measured_at"].get<std::string>())) << obs["measured_at"];
      }
      // The Intel report names its protocol and carries the OS version taken from the probe.
      if (kind == "intel") {
        EXPECT_EQ(facts["intel_cpu_protocol"], 1);
        EXPECT_EQ(facts["os_version"], "14.6.1");
      }
    }
  }
}

// The baseline body is compared byte for byte, and its keys inside "facts" come in alphabetical
// order. Inside resource_observation the keys follow the record's field order instead:
// measured_at, storage_scope, network, then path before round_trip_ms.
TEST(CapabilityReportTest, BodyKeysSortedAndRecordsInFieldOrder) {
  ServiceSim sim;
  TestClock t;
  // One 7 ms round trip precedes the capacity report, so its observation must read 7.
  ScriptReports(sim, SimResponse::Json(202, R"({"capacity_probe_v1":true,"resource_evidence_v1":true})"),
                SimResponse::Status(202), t.clock, 7ms);
  FakeProbe probe = HealthyMac(16 * GiB);
  ASSERT_EQ(submitCapabilityProbeWith(t.ctx.first, {Client(), sim.DeviceAgentURL(), "dev-1", "tok-1"},
                                      Sources("arm64", probe)),
            nullptr);
  auto reqs = sim.RequestsTo(kReports);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"facts":{"accelerators":[{"memory_bytes":8589934592,"vendor":"apple"}],)"
            R"("adapter_availability":[{"name":"llamacpp"}],"architecture":"arm64","free_storage_bytes":1000,)"
            R"("platform":"darwin","runtime_prerequisites":{"docker":false},"usable_memory_bytes":8589934592}})");
  const std::string& ext = reqs[1].body;
  EXPECT_NE(ext.find(R"("resource_observation":{"measured_at":")"), std::string::npos) << ext;
  EXPECT_NE(ext.find(R"(","storage_scope":"agent_model_volume","network":{"path":"agent_control_plane","round_trip_ms":7})"),
            std::string::npos)
      << ext;
  // "capacity_protocol" sitting right before "free_storage_bytes" shows that the extension's facts
  // are still sorted by key.
  EXPECT_NE(ext.find(R"("capacity_protocol":1,"free_storage_bytes")"), std::string::npos) << ext;
}

// The negotiation answer is read only up to a size limit. Trailing spaces after a complete object
// do not matter. A flag that lies past the limit is lost, and the agent then sends only the
// baseline, without reporting an error.
TEST(CapabilityReportTest, NegotiationAnswerReadThrough16KiB) {
  ServiceSim sim;
  const std::string want = R"({"capacity_probe_v1":true})";
  struct Case {
    std::string body;
    size_t reports;
  } cases[] = {
      {want + std::string(20000, ' '), 2},                                          // JSON ends within the limit
      {R"({"pad":")" + std::string(16400, 'x') + R"(","capacity_probe_v1":true})", 1},  // cut by the limit
  };
  for (const auto& c : cases) {
    sim.Reset();
    // No clock is passed here. Neither answer asks for resource evidence, so no observation and no
    // round-trip bound apply.
    ScriptReports(sim, SimResponse::Json(202, c.body));
    FakeProbe probe = HealthyMac();
    EXPECT_EQ(submitCapabilityProbeWith(Background(), {Client(), sim.DeviceAgentURL(), "dev-1", "t"},
                                        Sources("arm64", probe)),
              nullptr);
    EXPECT_EQ(sim.RequestsTo(kReports).size(), c.reports);
  }
}

// On x86_64 the baseline and the Intel report run before the capacity report. The two round trips
// add up: 2 × 2500 ms = 5000 ms is still accepted. One nanosecond more fails the observation, and
// the capacity report is never sent.
TEST(CapabilityReportTest, RoundTripsPastTheBoundGiveNoObservation) {
  // Baseline and Intel extension on x86_64: both round trips count, up to
  // the capacity report that would carry the observation.
  struct Case {
    std::chrono::nanoseconds each;
    std::string error;
    size_t reports;
  } cases[] = {
      {2500ms, "", 3},                                         // 5 s exactly: still observed
      {2500ms + 1ns, "network observation unavailable", 2},    // past it: no capacity report
  };
  ServiceSim sim;
  for (const auto& c : cases) {
    sim.Reset();
    TestClock t;
    ScriptReports(sim,
                  SimResponse::Json(202, R"({"intel_cpu_probe_v1":true,"capacity_probe_v1":true,)"
                                         R"("resource_evidence_v1":true})"),
                  SimResponse::Status(202), t.clock, c.each);
    FakeProbe probe = HealthyMac();
    auto err = submitCapabilityProbeWith(t.ctx.first, {Client(), sim.DeviceAgentURL(), "dev-1", "t"},
                                         Sources("amd64", probe));
    EXPECT_EQ(base::Text(err), c.error) << c.each.count();
    auto reqs = sim.RequestsTo(kReports);
    ASSERT_EQ(reqs.size(), c.reports) << c.each.count();
    if (c.reports == 3) {
      // Exactly at the bound, the recorded round trip is the full 5000 ms.
      EXPECT_EQ(FactsOf(reqs[2])["resource_observation"]["network"]["round_trip_ms"], 5000) << reqs[2].body;
    }
  }
}

// Round trips are rounded up to whole milliseconds: 1 ns gives 1, and 2 ms + 1 ns gives 3. Zero
// stays 0, and anything up to exactly 5 s gives at most 5000. Past 5 s, no observation can be
// built.
TEST(ResourceObservationTest, RoundTripRoundedUp) {
  const auto at = base::SysTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  struct Case {
    std::chrono::nanoseconds rt;
    int64_t ms;
  } cases[] = {{1ns, 1}, {2ms, 2}, {2ms + 1ns, 3}, {0ns, 0}, {4999999999ns, 5000}, {5s, 5000}};
  for (const auto& c : cases) {
    auto obs = resourceObservation(at, c.rt);
    ASSERT_TRUE(obs.ok()) << c.rt.count();
    EXPECT_EQ(base::json::Write(*obs).value(),
              R"({"measured_at":"2026-01-01T00:00:00Z","storage_scope":"agent_model_volume",)"
              R"("network":{"path":"agent_control_plane","round_trip_ms":)" +
                  std::to_string(c.ms) + "}}");
  }
  auto late = resourceObservation(at, 5s + 1ns);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(base::Text(late.error()), "network observation unavailable");
  // 120 ms after the whole second is written as ".12". The fraction keeps no trailing zeros.
  auto frac = resourceObservation(at + std::chrono::milliseconds(120), 1ms);
  EXPECT_EQ((*frac)["measured_at"], "2026-01-01T00:00:00.12Z");
}

// Only a 200 answer whose refresh_required is true triggers a resubmission. A missing key counts
// as false. Any other status, 202 included, fails with a fixed message. An unreadable body, or one
// cut at 4096 bytes, fails with some error.
TEST(CapabilityRefreshTest, StatusTable) {
  const char* const kStatus = "/device-agent/v1/devices/dev-1/capability-status";
  struct Case {
    const char* name;
    SimResponse answer;
    bool resubmitted;
    std::string error;  // "" success; "*" any error
  } cases[] = {
      {"required", SimResponse::Json(200, R"({"refresh_required":true})"), true, ""},
      {"not required", SimResponse::Json(200, R"({"refresh_required":false})"), false, ""},
      {"key missing", SimResponse::Json(200, "{}"), false, ""},
      {"not found", SimResponse::Json(404, R"({"refresh_required":true})"), false, "capability status unavailable"},
      {"accepted is not ok", SimResponse::Json(202, R"({"refresh_required":true})"), false,
       "capability status unavailable"},
      {"garbage", SimResponse::Json(200, "garbage"), false, "*"},
      {"cut at 4096", SimResponse::Json(200, R"({"x":")" + std::string(5000, 'x') + R"(","refresh_required":true})"),
       false, "*"},
  };
  ServiceSim sim;
  for (const auto& c : cases) {
    sim.Reset();
    sim.On("GET", kStatus, [&](const RecordedRequest&) { return c.answer; });
    int resubmits = 0;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // A named copy of the cancel function for the report callback to call. Calling it mid-report
    // shows that report_ctx does not end with the caller's context.
    const base::CancelFunc end_caller = cancel;
    auto err = refreshCapability(ctx, {Client(), sim.DeviceAgentURL(), "dev-1", "tok"},
                                 [&](const base::ContextPtr& report_ctx, const DeviceClient& device) -> base::Error {
                                   ++resubmits;
                                   // The report does not end with the caller's context.
                                   end_caller();
                                   EXPECT_FALSE(report_ctx->Done());
                                   EXPECT_EQ(device.base_url, sim.DeviceAgentURL());
                                   EXPECT_EQ(device.device_id, "dev-1");
                                   EXPECT_EQ(device.agent_token, "tok");
                                   // The DeviceClient handed to the report must carry the same
                                   // base URL, id and token, on a client that never follows
                                   // redirects.
                                   EXPECT_EQ(device.client.options().redirects, base::RedirectPolicy::kNone);
                                   return nullptr;
                                 });
    // Ends the context whether or not the callback ran and cancelled it.
    cancel();
    if (c.error == "*") {
      EXPECT_NE(err, nullptr) << c.name;
    } else {
      EXPECT_EQ(base::Text(err), c.error) << c.name;
    }
    EXPECT_EQ(resubmits, c.resubmitted ? 1 : 0) << c.name;
    auto reqs = sim.RequestsTo(kStatus);
    // Each call makes exactly one status GET. The GET has no body, so it has no Content-Type.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  }
}

// The status handler cancels the context before answering "required". refreshCapability must then
// skip the resubmission, and the maintaining loop must stop without writing a line.
TEST(CapabilityRefreshTest, RequiredJustAsTheContextEnds) {
  ServiceSim sim;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  sim.On("GET", ".*/capability-status", [cancel = cancel](const RecordedRequest&) {
    cancel();
    return SimResponse::Json(200, R"({"refresh_required":true})");
  });
  int resubmits = 0;
  auto refresh = [&] {
    return refreshCapability(ctx, {Client(), sim.DeviceAgentURL(), "dev-1", "tok"},
                             [&](const base::ContextPtr&, const DeviceClient&) -> base::Error {
                               ++resubmits;
                               return nullptr;
                             });
  };
  int lines = 0;
  // Runs on the test's thread. It returns only because the context is already cancelled by the
  // first status call.
  maintainCapabilityEvery(ctx, 10ms, refresh, [&](std::string_view) { ++lines; });
  EXPECT_EQ(resubmits, 0);
  EXPECT_EQ(lines, 0);
}

// Runs the real MaintainCapability with its own interval and report function. The test waits only
// for the first report, so that report must come soon after the start, not after a full tick.
TEST(CapabilityRefreshTest, MaintainSubmitsARealReportWhenAsked) {
  ServiceSim sim;
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  sim.On("GET", ".*/capability-status", [](const RecordedRequest&) {
    return SimResponse::Json(200, R"({"refresh_required":true})");
  });
  sim.On("POST", kReports, [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(mu);
    ++reports;
    cv.notify_all();
    // An empty negotiation answer lets only the baseline go out.
    return SimResponse::Json(202, "{}");
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread task([&, ctx = ctx] { MaintainCapability(ctx, {Client(), sim.DeviceAgentURL(), "dev-1", "tok"}); });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return reports >= 1; }));
  }
  cancel();
  task.join();
  auto reqs = sim.RequestsTo(kReports);
  ASSERT_GE(reqs.size(), 1u);
  auto facts = FactsOf(reqs[0]);
  EXPECT_EQ(facts["platform"], "darwin");
  // Only the baseline was sent, so it carries no capacity facts.
  EXPECT_FALSE(facts.contains("installed_memory_bytes"));
}

}  // namespace
}  // namespace agent
