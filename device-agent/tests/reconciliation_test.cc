/*
 * Tests the agent's termination reconciliation against a simulated device service. It covers the
 * POST that confirms a stopped runtime and the GET that asks whether reconciliation is required.
 * It also covers the termination and runtime-ownership records that carry an unconfirmed stop
 * across restarts, and the legacy-replacement path. Each case builds a fresh Bench, so simulator
 * routes, recorded calls and the temporary directory never carry over between cases. The record
 * tests share one order: a record is written, a confirmation is tried, and the record is removed
 * only after an acknowledged answer. Otherwise it is left byte for byte for the next start.
 */
#include "device-agent/reconciliation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "adapters/ownership.h"
#include "device-agent/modes.h"
#include "device-agent/tests/files_fixture.h"
#include "testing/service_sim.h"
#include "testing/signed_config.h"

namespace deviceagent {
namespace {

using deviceagent_test::Exists;
using deviceagent_test::Mode;
using deviceagent_test::ReadAll;
using deviceagent_test::TempDir;
using deviceagent_test::WriteFile;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

const std::string kDevice = "dev-1";
const std::string kToken = "agent-token-1";
// Both values are 64 characters long. The termination-record cases show 64 upper-case letters and
// a 63-character instance refused, so these values have the shape the records accept.
const std::string kPlan(64, 'a');
const std::string kInstance = std::string(32, '0') + std::string(32, 'f');
// The error that every malformed or unreadable termination record yields, always before any
// network call.
const std::string kReview = "termination record requires owner review";
// Far beyond the product's 5 s, which a loaded machine can spend on one
// handshake: these tables are about the answers, not the limit.
constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(60);
// The error for an ownership record that recovery will not confirm by itself: a runtime running or
// starting, a record for another device, loose file permissions, or malformed content.
const std::string kOwnershipReview = "completion_unknown: owned runtime termination needs review";
// The caller's context of the calls that need none of their own.
const base::ContextPtr kBackground = base::Context::Background();

// A simulator, client, agent state and temporary directory for one case. state.json is never
// written here; its path mostly serves as the prefix for the record files next to it.
struct Bench {
  ServiceSim sim;
  base::HttpClient client = deviceServiceClient();
  agent::State state{kDevice, kToken};
  TempDir dir;
  std::string state_path = dir / "state.json";
  // A pattern for this device's reconciliation path, so Answer and Calls cover both the GET and
  // the POST sent there.
  std::string reconciliation = testing_support::DevicePathRegex(kDevice, "/reconciliation");

  void Answer(SimResponse answer) {
    // Tests that switch answers part-way rely on the most recently registered answer being the one
    // served.
    sim.On("*", reconciliation, [answer](const RecordedRequest&) { return answer; });
  }
  std::vector<RecordedRequest> Calls() const { return sim.RequestsTo(reconciliation); }
  std::string URL() const { return sim.DeviceAgentURL(); }
  // An empty url means the simulator's own URL. ConfirmationAnswers passes one with a trailing
  // slash, and the expected path shows no doubled slash results.
  agent::DeviceClient Device(const std::string& url = "") const {
    return {client, url.empty() ? URL() : url, state.DeviceID, state.AgentToken};
  }
};

// Only a 200 whose body begins with a JSON object holding a non-negative whole reconciled count
// passes. Text after the object is accepted. A valid count placed past about 1100 bytes of padding
// is refused. Any other status, 201 and a redirect included, counts as not acknowledged.
TEST(Reconciliation, ConfirmationAnswers) {
  struct Case {
    std::string name;
    SimResponse answer;
    std::string want;
  } cases[] = {
      {"zero reconciled", SimResponse::Json(200, R"({"reconciled":0})"), ""},
      {"some reconciled, more after it", SimResponse::Json(200, R"({"reconciled":3} trailing)"), ""},
      {"negative", SimResponse::Json(200, R"({"reconciled":-1})"), "invalid termination acknowledgement"},
      {"fraction", SimResponse::Json(200, R"({"reconciled":1.5})"), "invalid termination acknowledgement"},
      {"null", SimResponse::Json(200, R"({"reconciled":null})"), "invalid termination acknowledgement"},
      {"missing", SimResponse::Json(200, R"({})"), "invalid termination acknowledgement"},
      {"text", SimResponse::Json(200, R"({"reconciled":"1"})"), "invalid termination acknowledgement"},
      {"not JSON", SimResponse::Json(200, "ok"), "invalid termination acknowledgement"},
      {"past the read limit", SimResponse::Json(200, R"({"pad":")" + std::string(1100, 'x') + R"(","reconciled":0})"),
       "invalid termination acknowledgement"},
      {"201", SimResponse::Json(201, R"({"reconciled":0})"), "termination reconciliation not acknowledged"},
      {"redirect", [] {
         SimResponse r = SimResponse::Status(307);
         r.headers = {{"Location", "https://elsewhere.example/"}};
         return r;
       }(), "termination reconciliation not acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.Answer(c.answer);
    EXPECT_EQ(base::Text(confirmRuntimeStopped(kBackground, b.Device(b.URL() + "/"), kPlan, kInstance, kAnswerLimit)),
              c.want);
    auto calls = b.Calls();
    // Exactly one POST per case, whatever the answer: the confirmation never retries.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/device-agent/v1/devices/dev-1/reconciliation");
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(calls[0].Header("Content-Type"), "application/json");
    // Keys come in sorted order and process_stopped is always true, so the whole body can be
    // compared as one exact string.
    EXPECT_EQ(calls[0].body,
              R"({"plan_hash":")" + kPlan + R"(","process_stopped":true,"runtime_instance":")" + kInstance + R"("})");
  }
}

// Only a 200 carrying a literal JSON false means not required. A null, a missing field, a string,
// unparseable text or any other status all lean toward required.
TEST(Reconciliation, StatusCheckCountsEveryFailureAsRequired) {
  struct Case {
    std::string name;
    SimResponse answer;
    bool want;
  } cases[] = {
      {"not required", SimResponse::Json(200, R"({"required":false})"), false},
      {"required", SimResponse::Json(200, R"({"required":true})"), true},
      {"null", SimResponse::Json(200, R"({"required":null})"), true},
      {"missing", SimResponse::Json(200, R"({})"), true},
      {"text", SimResponse::Json(200, R"({"required":"false"})"), true},
      {"not JSON", SimResponse::Json(200, "no"), true},
      {"503", SimResponse::Json(503, R"({"required":false})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.Answer(c.answer);
    EXPECT_EQ(runtimeNeedsReconciliation(kBackground, b.Device(), kAnswerLimit), c.want);
    auto calls = b.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + kToken);
  }
}

// The answer arrives after 7 s, and the client has no time-out of its own. Neither call gets a
// limit argument, so the bound comes from the functions' default. The status check then reports
// required, and the confirmation returns a timeout error.
TEST(Reconciliation, BothCallsGiveUpAfterFiveSeconds) {
  Bench b;
  SimResponse slow = SimResponse::Json(200, R"({"required":false,"reconciled":0})");
  slow.delay = std::chrono::seconds(7);
  b.Answer(slow);
  // The caller's client has no time-out of its own here.
  const agent::DeviceClient unbounded{base::HttpClient(), b.URL(), kDevice, kToken};
  // The check runs on its own thread, so both waits overlap and the test spends one time-out
  // rather than two.
  std::thread check([&] { EXPECT_TRUE(runtimeNeedsReconciliation(kBackground, unbounded)); });
  EXPECT_TRUE(base::Is(confirmRuntimeStopped(kBackground, unbounded, kPlan, kInstance), base::ErrHttpTimeout));
  check.join();
}

// Builds a valid record with the agent's own encoder, so each case differs from a real record only
// in the field it changes. The result is dereferenced, so the encoder must succeed for these
// inputs.
std::string Termination(const std::string& device, const std::string& plan, const std::string& instance) {
  return *encodeTerminationRecord({device, plan, instance});
}

// Every malformed record yields kReview with no network call, and the file stays exactly as found.
// The cases include 1025 bytes (one past 1024), a second value after the first, an array, a number
// where text belongs, a foreign or empty device, a bad plan or instance, and an empty file.
TEST(Reconciliation, TerminationRecordChecksBeforeAnyCall) {
  const std::string valid = Termination(kDevice, kPlan, kInstance);
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"1025 bytes", valid + std::string(1025 - valid.size(), ' ')},
      {"not JSON", "Device=dev-1"},
      {"two values", valid + valid},
      {"array", "[" + valid + "]"},
      {"plan a number", R"({"Device":"dev-1","Plan":1,"Instance":")" + kInstance + R"("})"},
      {"another device", Termination("dev-2", kPlan, kInstance)},
      {"no device", Termination("", kPlan, kInstance)},
      {"upper-case plan", Termination(kDevice, std::string(64, 'A'), kInstance)},
      {"short instance", Termination(kDevice, kPlan, std::string(63, 'a'))},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.Answer(SimResponse::Json(200, R"({"reconciled":1})"));
    // The record's name is the state path plus a suffix, so it sits beside state.json.
    const std::string path = b.state_path + ".termination.json";
    WriteFile(path, c.content);
    EXPECT_EQ(base::Text(pendingTermination(kBackground, path, b.Device())), kReview);
    EXPECT_TRUE(b.Calls().empty());
    EXPECT_EQ(ReadAll(path), c.content);
  }
}

// A FIFO must be refused without a blocking open: nothing ever writes to it, so reading it would
// hang the test. A directory only has to produce some error. Neither one is removed, and neither
// triggers a call.
TEST(Reconciliation, TerminationRecordThatIsNoFile) {
  Bench b;
  const std::string path = b.state_path + ".termination.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(base::Text(pendingTermination(kBackground, path, b.Device())), kReview);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_NE(base::Text(pendingTermination(kBackground, path, b.Device())), "");
  EXPECT_TRUE(b.Calls().empty());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A missing record means nothing is pending. A record whose keys differ in letter case, with extra
// keys, still counts. A 503 keeps the record through repeated starts, and only an acknowledged 200
// deletes it.
TEST(Reconciliation, PendingTerminationIsConfirmedThenRemoved) {
  Bench b;
  const std::string path = b.state_path + ".termination.json";
  // Nothing pending: no call.
  EXPECT_EQ(base::Text(pendingTermination(kBackground, path, b.Device())), "");
  EXPECT_TRUE(b.Calls().empty());

  // Keys in any letter case, unknown ones ignored, a final line feed.
  WriteFile(path, R"({"device":"dev-1","PLAN":")" + kPlan + R"(","instance":")" + kInstance + R"(","Note":7})" + "\n");
  b.Answer(SimResponse::Json(503, "{}"));
  // Unconfirmed: the record stays for the next start, which fails the same way.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(base::Text(pendingTermination(kBackground, path, b.Device())),
              "termination reconciliation not acknowledged");
    EXPECT_TRUE(Exists(path));
  }
  b.Answer(SimResponse::Json(200, R"({"reconciled":1})"));
  EXPECT_EQ(base::Text(pendingTermination(kBackground, path, b.Device())), "");
  EXPECT_FALSE(Exists(path));
  auto calls = b.Calls();
  // Three POSTs: two failed starts and the one that succeeded. The body is built from the record's
  // values, since the caller passes no plan or instance here.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body,
            R"({"plan_hash":")" + kPlan + R"(","process_stopped":true,"runtime_instance":")" + kInstance + R"("})");
}

// recordTermination writes the record and then confirms it. An empty instance writes nothing. An
// unacknowledged confirmation leaves the record private. An existing record makes creation fail
// with EEXIST before any call, so an unsettled record is never overwritten.
TEST(Reconciliation, RecordTermination) {
  Bench b;
  const std::string path = b.state_path + ".termination.json";
  // No instance: nothing to record.
  EXPECT_EQ(base::Text(recordTermination(kBackground, path, b.Device(), kPlan, "")), "");
  EXPECT_FALSE(Exists(path));

  // Not acknowledged: the exact record stays, private.
  b.Answer(SimResponse::Json(500, "{}"));
  EXPECT_EQ(base::Text(recordTermination(kBackground, path, b.Device(), kPlan, kInstance)),
            "termination reconciliation not acknowledged");
  // The writer uses the keys Device, Plan and Instance; the reader accepts them in any letter
  // case, as the previous test shows.
  EXPECT_EQ(ReadAll(path), R"({"Device":"dev-1","Plan":")" + kPlan + R"(","Instance":")" + kInstance + R"("})");
  EXPECT_EQ(Mode(path), 0600u);

  // A record already there: the creation fails and nothing is confirmed.
  const size_t calls = b.Calls().size();
  b.Answer(SimResponse::Json(200, R"({"reconciled":1})"));
  base::Error err = recordTermination(kBackground, path, b.Device(), std::string(64, 'b'), kInstance);
  // The errno survives being wrapped, so a caller can tell an existing record apart from other
  // write failures.
  EXPECT_EQ(base::ErrnoOf(err), EEXIST) << base::Text(err);
  EXPECT_EQ(b.Calls().size(), calls);
  // The earlier plan is still in the file, which shows the second record did not replace it.
  EXPECT_THAT(ReadAll(path), ::testing::HasSubstr(kPlan));

  // Settled at the next start, then a new record goes through at once.
  EXPECT_EQ(base::Text(pendingTermination(kBackground, path, b.Device())), "");
  // Once pendingTermination has settled and removed the old record, creation succeeds. The 200
  // answer then confirms the new record and deletes it at once.
  EXPECT_EQ(base::Text(recordTermination(kBackground, path, b.Device(), std::string(64, 'b'), kInstance)), "");
  EXPECT_FALSE(Exists(path));
}

// The last field is 0 only for the starting state; every other state carries 4242.
adapters::RuntimeOwnership Owned(const std::string& device, const std::string& state) {
  return {device, kPlan, kInstance, state, state == "starting" ? 0 : 4242};
}

// Only a stopped record for this device with private permissions gets confirmed: after a 200 it is
// deleted, after any other answer it stays. Running, starting, foreign, group- or world-readable,
// and malformed records return kOwnershipReview without any call and stay unchanged.
TEST(Reconciliation, RecoverRuntimeOwnership) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;  // nullptr: no record
    SimResponse answer;
    std::string want;
    bool calls;
    bool stays;
  } cases[] = {
      {"no record", nullptr, SimResponse::Json(200, R"({"reconciled":0})"), "", false, false},
      {"stopped, acknowledged",
       [](auto& p) { ASSERT_FALSE(adapters::writeRuntimeOwnership(p, true, Owned(kDevice, "stopped"))); },
       SimResponse::Json(200, R"({"reconciled":1})"), "", true, false},
      {"stopped, not acknowledged",
       [](auto& p) { ASSERT_FALSE(adapters::writeRuntimeOwnership(p, true, Owned(kDevice, "stopped"))); },
       SimResponse::Json(409, "{}"), "termination reconciliation not acknowledged", true, true},
      {"running",
       [](auto& p) { ASSERT_FALSE(adapters::writeRuntimeOwnership(p, true, Owned(kDevice, "running"))); },
       SimResponse::Json(200, R"({"reconciled":1})"), kOwnershipReview, false, true},
      {"starting",
       [](auto& p) { ASSERT_FALSE(adapters::writeRuntimeOwnership(p, true, Owned(kDevice, "starting"))); },
       SimResponse::Json(200, R"({"reconciled":1})"), kOwnershipReview, false, true},
      {"another device",
       [](auto& p) { ASSERT_FALSE(adapters::writeRuntimeOwnership(p, true, Owned("dev-2", "stopped"))); },
       SimResponse::Json(200, R"({"reconciled":1})"), kOwnershipReview, false, true},
      {"readable by others",
       [](auto& p) {
         // Changing the mode to 0644 after the write makes the file readable by others, and
         // recovery refuses such a file.
         ASSERT_FALSE(adapters::writeRuntimeOwnership(p, true, Owned(kDevice, "stopped")));
         ::chmod(p.c_str(), 0644);
       },
       SimResponse::Json(200, R"({"reconciled":1})"), kOwnershipReview, false, true},
      {"malformed", [](auto& p) { WriteFile(p, "{\"Device\":\"dev-1\"}"); },
       SimResponse::Json(200, R"({"reconciled":1})"), kOwnershipReview, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.Answer(c.answer);
    const std::string path = b.state_path + ".runtime-owner.json";
    if (c.make) c.make(path);
    // Read before the call, so a kept record can be compared byte for byte afterwards.
    const std::string before = Exists(path) ? ReadAll(path) : "";
    EXPECT_EQ(base::Text(recoverRuntimeOwnership(kBackground, path, b.Device())), c.want);
    EXPECT_EQ(b.Calls().size(), c.calls ? 1u : 0u);
    EXPECT_EQ(Exists(path), c.stays);
    if (c.stays) {
      EXPECT_EQ(ReadAll(path), before);
    }
  }
}

// retryRuntimeRecoveryEvery makes up to five attempts. Each attempt reads the ownership record
// again, and the attempts are separated by waits of the given interval on the context's clock. The
// function returns the last attempt's error, or returns at once when an attempt succeeds or the
// context ends.
TEST(Reconciliation, RecoveryRetriesFiveTimesReadingTheRecordAfresh) {
  const auto wait = std::chrono::seconds(2);
  {
    // Never acknowledged: five confirmations, four waits between them, then
    // the last error.
    Bench b;
    b.Answer(SimResponse::Json(503, "{}"));
    const std::string path = b.state_path + ".runtime-owner.json";
    ASSERT_FALSE(adapters::writeRuntimeOwnership(path, true, Owned(kDevice, "stopped")));
    // The clock's waits must move its time forward on their own, because the test never advances
    // it, yet expects 4 * wait to have elapsed.
    auto clock = base::ManualClock::Jumping();
    auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
    const auto start = clock->Now();
    EXPECT_EQ(base::Text(retryRuntimeRecoveryEvery(ctx, wait, path, b.Device())),
              "termination reconciliation not acknowledged");
    EXPECT_EQ(b.Calls().size(), 5u);
    // Five attempts leave four gaps: 4 × 2 s = 8 s on the manual clock, with no real time spent.
    EXPECT_EQ(clock->Now() - start, 4 * wait);
    EXPECT_TRUE(Exists(path));
  }
  {
    // A guardian that finishes its teardown between attempts.
    Bench b;
    b.Answer(SimResponse::Json(200, R"({"reconciled":1})"));
    const std::string path = b.state_path + ".runtime-owner.json";
    ASSERT_FALSE(adapters::writeRuntimeOwnership(path, true, Owned(kDevice, "running")));
    auto clock = std::make_shared<base::ManualClock>();
    auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
    std::string result = "not returned";
    // The retry runs on a thread so the test can change the record while the retry is waiting.
    std::thread retrying([&, ctx = ctx] { result = base::Text(retryRuntimeRecoveryEvery(ctx, wait, path, b.Device())); });
    EXPECT_TRUE(clock->AwaitWaits(1)) << "the wait after the first attempt";
    // The first attempt found a running record, so it sent nothing.
    EXPECT_TRUE(b.Calls().empty());
    ASSERT_FALSE(adapters::writeRuntimeOwnership(path, false, Owned(kDevice, "stopped")));
    // Advancing exactly one interval ends the wait. The second attempt reads the rewritten stopped
    // record, confirms it and deletes it.
    clock->Advance(wait);
    retrying.join();
    EXPECT_EQ(result, "");
    EXPECT_EQ(b.Calls().size(), 1u);
    EXPECT_FALSE(Exists(path));
  }
  {
    // The context ends during a wait: the attempt's error at once.
    Bench b;
    const std::string path = b.state_path + ".runtime-owner.json";
    ASSERT_FALSE(adapters::writeRuntimeOwnership(path, true, Owned(kDevice, "running")));
    auto clock = std::make_shared<base::ManualClock>();
    auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
    const auto start = clock->Now();
    std::string result = "not returned";
    std::thread retrying([&, ctx = ctx] { result = base::Text(retryRuntimeRecoveryEvery(ctx, wait, path, b.Device())); });
    EXPECT_TRUE(clock->AwaitWaits(1)) << "the wait after the first attempt";
    // Cancelling during the first wait makes the retry return the first attempt's error at once.
    // The clock's time never moves.
    cancel();
    retrying.join();
    EXPECT_EQ(result, kOwnershipReview);
    EXPECT_EQ(clock->Now(), start);
    EXPECT_TRUE(Exists(path));
  }
}

// An adapter owning a runtime instance, as the Mac vLLM runtime would.
class OwningAdapter : public adapters::RuntimeAdapter, public adapters::OwnedInstanceIdentifier {
 public:
  // Every override except OwnedInstanceID returns a fixed, healthy answer, so only the instance id
  // differs between cases.
  explicit OwningAdapter(std::string instance) : instance_(std::move(instance)) {}
  bool Available() const override { return true; }
  std::string Endpoint() const override { return "http://127.0.0.1:1"; }
  bool Healthy(const base::HttpClient&) const override { return true; }
  base::Result<std::string> ModelDigest(const base::HttpClient&, const std::string&) const override {
    return std::string("sha256:") + std::string(64, '0');
  }
  std::string Name() const override { return "vllm"; }
  base::Error Prepare(const base::ContextPtr&, const base::HttpClient&, const std::string&,
                      const std::string&) override {
    return nullptr;
  }
  // An empty id is how PlainAdapter reports that it started no instance.
  std::string OwnedInstanceID() const override { return instance_; }

 private:
  std::string instance_;
};

class PlainAdapter : public OwningAdapter {
 public:
  PlainAdapter() : OwningAdapter("") {}
};

// A confirmation is sent only when the plan's runtime is vllm, its runtime_model matches the
// prepared model, the plan hash is present and the adapter owns an instance. A missing plan hash
// fails as completion_unknown. Every other mismatch returns no error and makes no call. No case
// leaves a termination record behind.
TEST(Reconciliation, LegacyReplacement) {
  auto config = [](const std::string& runtime, const std::string& model, const std::string& hash) {
    agent::Configuration c;
    c.Plan = base::json::Value::object();
    c.Plan["runtime"] = runtime;
    c.Plan["model_identity"] = {{"runtime_model", model}};
    c.PlanHash = hash;
    return c;
  };
  struct Case {
    std::string name;
    agent::Configuration served;
    std::shared_ptr<adapters::RuntimeAdapter> adapter;
    std::string want;
    bool confirmed;
  } cases[] = {
      {"legacy vLLM runtime", config("vllm", "qwen3:4b-instruct-2507", kPlan),
       std::make_shared<OwningAdapter>(kInstance), "", true},
      {"without plan hash", config("vllm", "qwen3:4b-instruct-2507", ""), std::make_shared<OwningAdapter>(kInstance),
       "completion_unknown: stopped runtime plan unavailable", false},
      {"no instance started", config("vllm", "qwen3:4b-instruct-2507", kPlan), std::make_shared<PlainAdapter>(), "",
       false},
      {"another model", config("vllm", "qwen3:8b", kPlan), std::make_shared<OwningAdapter>(kInstance), "", false},
      {"llama.cpp plan", config("llamacpp", "qwen3:4b-instruct-2507", kPlan),
       std::make_shared<OwningAdapter>(kInstance), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.Answer(SimResponse::Json(200, R"({"reconciled":1})"));
    // The prepared model is the same in every case; only the served plan and the adapter vary.
    preparedRuntime runtime{c.adapter, "qwen3:4b-instruct-2507", ""};
    EXPECT_EQ(base::Text(acknowledgeLegacyReplacement(kBackground, b.state_path, b.Device(), c.served, runtime)),
              c.want);
    EXPECT_EQ(b.Calls().size(), c.confirmed ? 1u : 0u);
    EXPECT_FALSE(Exists(b.state_path + ".termination.json"));
  }
}

}  // namespace
}  // namespace deviceagent
