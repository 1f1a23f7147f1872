/*
 * Tests the device agent's preparation step. It covers choosing a runtime adapter from an approved
 * plan, checking memory capacity for llama.cpp plans, and running a runtime's Prepare under a
 * watcher that keeps re-checking presence and the approved plan hash. It also covers mapping
 * failures to codes that are recorded beside the state file. Two fakes drive prepareWithChecks:
 * ScriptedRuntime runs a test-supplied script as Prepare, and Checks serves counted presence and
 * configuration callbacks that can be made to fail. Manual clocks let the timing cases advance
 * time themselves instead of sleeping. finishServicePreparation is tested for how it combines
 * activation, the failure record and the per-plan attempt count.
 */
#include "device-agent/preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "adapters/llama_models.h"
#include "adapters/managed_llama.h"
#include "base/json.h"
#include "device-agent/modes.h"
#include "device-agent/tests/files_fixture.h"
#include "device-agent/tests/plan_fixture.h"
#include "testing/service_sim.h"
#include "testing/signed_config.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using adapters::kDevstralModel;
using adapters::kQwen3CoderModel;
using base::json::Value;
using deviceagent_test::Configuration;
using deviceagent_test::Exists;
using deviceagent_test::LlamaPlan;
using deviceagent_test::ReadAll;
using deviceagent_test::ScopedEnv;
using deviceagent_test::TempDir;
using deviceagent_test::WriteFile;
using ::testing::MatchesRegex;

// Plan hash the Checks return by default and the one prepareWithChecks is told to expect. It is 64
// characters, the shape of a hex digest.
const std::string kHash(64, 'c');
// Verification key that presence must keep returning; the "another verification key" row shows
// that any other key ends the preparation.
const std::string kKey = "pinned-key";

// Each row builds a plan and expects either an error text or the chosen adapter's Name(). Missing
// runtime, model or digest, or a runtime that is not a string, all give the same missing-identity
// error. The llama.cpp row's expected error depends on the native architecture.
TEST(RuntimeFromConfiguration, Dispatch) {
  TempDir home;
  // HOME points at a temporary directory, so anything resolved under the home directory during
  // dispatch stays inside the test.
  ScopedEnv env("HOME", home.path().c_str());
  const std::string arch = adapters::nativeArchitecture();
  // An empty argument leaves its key out entirely, so the "without" rows test an absent field
  // rather than an empty string; model_identity is always present as an object.
  auto plan = [](const std::string& runtime, const std::string& version, const std::string& model,
                 const std::string& digest) {
    Value p = Value::object();
    if (!runtime.empty()) p["runtime"] = runtime;
    if (!version.empty()) p["runtime_version"] = version;
    Value id = Value::object();
    if (!model.empty()) id["runtime_model"] = model;
    if (!digest.empty()) id["digest"] = digest;
    p["model_identity"] = id;
    return p;
  };
  // The non-llama rows expect this digest to reach r->Digest unchanged.
  const std::string digest = "sha256:" + std::string(64, '1');
  struct Case {
    std::string name;
    Value plan;
    std::string want;  // error, or the adapter's name
  } cases[] = {
      {"llama.cpp plan", deviceagent_test::NativePlan(), "llamacpp"},
      {"llama.cpp plan refused by its mapping", plan("llamacpp", "b11457", kQwen3CoderModel, digest),
       arch == "amd64" ? "this device requires its own approved architecture-specific runtime plan"
                       : "llama.cpp identity differs from approved release"},
      {"Mac vLLM package", plan("vllm", "0.30.0-metal", "qwen3:4b-instruct-2507", digest),
       "this Agent package supports llama.cpp only; vLLM requires a separately qualified package"},
      {"vLLM server", plan("vllm", "0.11.0", "qwen3:4b-instruct-2507", digest), "vllm"},
      {"vLLM without version", plan("vllm", "", "qwen3:4b-instruct-2507", digest), "vllm"},
      {"Ollama", plan("ollama", "", "qwen3:4b", digest), "ollama"},
      {"Ollama without digest", plan("ollama", "", "qwen3:4b", ""),
       "approved configuration is missing runtime model identity"},
      {"no model", plan("vllm", "0.11.0", "", digest), "approved configuration is missing runtime model identity"},
      {"no runtime", plan("", "", "qwen3:4b", digest), "approved configuration is missing runtime model identity"},
      {"runtime a number", [&] {
         // A number in place of the runtime name shows that a wrong type is reported as missing
         // identity, not as an unregistered runtime.
         Value p = plan("", "", "qwen3:4b", digest);
         p["runtime"] = 7;
         return p;
       }(), "approved configuration is missing runtime model identity"},
      {"unregistered runtime", plan("tgi", "", "m", digest),
       "approved runtime \"tgi\" is not installed in this Device Agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runtimeFromConfiguration(Configuration(c.plan));
    // Failing rows compare only the error text; successful rows go on to check the adapter.
    if (!r.ok()) {
      EXPECT_EQ(base::Text(r.error()), c.want);
      continue;
    }
    ASSERT_NE(r->Adapter, nullptr);
    EXPECT_EQ(r->Adapter->Name(), c.want);
    // llama.cpp plans must be served by the managed adapter type, checked with dynamic_cast; the
    // other runtimes carry the model and digest from the plan's identity.
    if (c.want == "llamacpp") {
      EXPECT_NE(dynamic_cast<adapters::ManagedLlamaCPP*>(r->Adapter.get()), nullptr);
    } else {
      EXPECT_EQ(r->Model, c.plan["model_identity"]["runtime_model"]);
      EXPECT_EQ(r->Digest, digest);
    }
  }
}

// preparationCapacity(budget, config) returns an empty error when the budget covers what the
// llama.cpp plan needs. Plans for vLLM, or with no runtime, pass even with a budget of 0.
TEST(PreparationCapacity, Table) {
  // Memory the coder model needs at a 16384 context, matching what LlamaPlan builds below, so the
  // rows can set budgets relative to it.
  const int64_t need = *adapters::LlamaModelMemoryRequired(kQwen3CoderModel, 16384);
  // Wraps a constant in the std::function form preparationCapacity takes; a null function is
  // tested as its own row.
  auto budget = [](int64_t b) { return std::function<int64_t()>([b] { return b; }); };
  // Starts from the arm64 llama.cpp plan and overwrites top-level keys with edits; a null edit
  // sets the key to null rather than removing it.
  auto llama = [](Value edits) {
    Value p = LlamaPlan(kQwen3CoderModel, 16384, "arm64");
    for (auto& [k, v] : edits.items()) p[k] = v;
    return Configuration(p);
  };
  // The boundary rows show the need is compared as "at least": a budget equal to need passes and
  // need - 1 fails. No budget function counts as too little memory. Each malformed field has its
  // own error text, and a context of 65536 or a model absent from the compiled policy is refused.
  struct Case {
    std::string name;
    agent::Configuration config;
    std::function<int64_t()> budget;
    std::string want;
  } cases[] = {
      {"budget equal to the need", llama(Value::object()), budget(need), ""},
      {"one byte short", llama(Value::object()), budget(need - 1), base::Text(adapters::ErrInsufficientMemory)},
      {"no budget function", llama(Value::object()), nullptr, base::Text(adapters::ErrInsufficientMemory)},
      {"vLLM plan", Configuration(Value{{"runtime", "vllm"}}), budget(0), ""},
      {"no runtime", Configuration(Value::object()), budget(0), ""},
      {"identity missing", llama(Value{{"model_identity", nullptr}}), budget(need), "invalid capacity identity"},
      {"model a number", llama(Value{{"model_identity", {{"runtime_model", 1}}}}), budget(need),
       "invalid capacity model"},
      {"context fractional", llama(Value{{"context_limit", 8192.5}}), budget(need), "invalid capacity context"},
      {"context missing", llama(Value{{"context_limit", nullptr}}), budget(need), "invalid capacity context"},
      {"context the policy lacks", llama(Value{{"context_limit", 65536}}), budget(need),
       "unsupported llama.cpp context capacity"},
      {"unknown model", llama(Value{{"model_identity", {{"runtime_model", "qwen3:4b"}}}}), budget(need),
       "invalid compiled llama.cpp capacity policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = preparationCapacity(c.budget, c.config);
    EXPECT_EQ(base::Text(err), c.want);
    // For memory rows the error must also compare equal to ErrInsufficientMemory, so code that
    // tests identity, not text, still recognises it.
    if (c.want == base::Text(adapters::ErrInsufficientMemory)) {
      EXPECT_TRUE(err == adapters::ErrInsufficientMemory);
    }
  }
}

// A runtime whose Prepare runs the test's script on the context it gets.
class ScriptedRuntime : public adapters::RuntimeAdapter {
 public:
  // Set by each test before preparing; whatever it returns is what Prepare returns.
  std::function<base::Error(const base::ContextPtr&)> script;
  // Last context Prepare received, kept so a test can later see whether it has been ended.
  base::ContextPtr seen;

  bool Available() const override { return true; }
  // A fixed local address, while availability, health and digest lookups always succeed, leaving
  // Prepare as the only behaviour under test.
  std::string Endpoint() const override { return "http://127.0.0.1:1"; }
  bool Healthy(const base::HttpClient&) const override { return true; }
  base::Result<std::string> ModelDigest(const base::HttpClient&, const std::string&) const override {
    return std::string();
  }
  std::string Name() const override { return "scripted"; }
  // Also asserts model "m" and digest "d", the values every test passes in its runtime tuple.
  base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient&, const std::string& model,
                      const std::string& digest) override {
    seen = ctx;
    EXPECT_EQ(model, "m");
    EXPECT_EQ(digest, "d");
    return script(ctx);
  }
};

// Prepare that runs until its context ends (or `limit` passes).
base::Error UntilCancelled(const base::ContextPtr& ctx, std::chrono::milliseconds limit = 20s) {
  // WaitFor is true when the context ends before limit, and the context's own error is returned
  // then. Otherwise a distinct error makes a watcher that never cancelled show up as a wrong error
  // rather than a hang. Under a manual clock the limit is measured on that clock.
  if (ctx->WaitFor(limit)) return ctx->Err();
  return base::NewError("never cancelled");
}

// State shared between a test and the watcher's callbacks. The counters are atomic because the
// callbacks run on the watcher's thread while the test reads them; mu guards the key, hash and
// failure flags.
struct Checks {
  std::atomic<int> presence_calls{0}, config_calls{0};
  std::string key = kKey;
  bool presence_fails = false, config_fails = false;
  std::string hash = kHash;
  std::mutex mu;

  // interval spaces the checks and limit bounds the whole preparation, 60 s by default. The
  // callbacks capture this, so a Checks must outlive every preparation built from it.
  presenceChecks Make(std::chrono::milliseconds interval, std::chrono::milliseconds limit = 60s) {
    presenceChecks c;
    c.interval = interval;
    c.limit = limit;
    // Counted before locking, so a call counts even when it fails.
    c.presence = [this](const base::ContextPtr&) -> base::Result<std::string> {
      ++presence_calls;
      std::lock_guard<std::mutex> l(mu);
      if (presence_fails) return base::NewError("presence service unavailable");
      return key;
    };
    // Returns a configuration carrying only PlanHash, which is what the watcher compares with the
    // expected hash.
    c.configuration = [this](const base::ContextPtr&) -> base::Result<agent::Configuration> {
      ++config_calls;
      std::lock_guard<std::mutex> l(mu);
      if (config_fails) return base::NewError("configuration service returned 503");
      agent::Configuration conf;
      conf.PlanHash = hash;
      return conf;
    };
    return c;
  }
};

// Each row breaks one of the four conditions the watcher checks. A runtime that waits for
// cancellation must then end with ErrCanceled on the first 50 ms tick.
TEST(PrepareWithPresence, WatcherCancelsWhenTheApprovalGoes) {
  struct Case {
    std::string name;
    std::function<void(Checks&)> change;
  } cases[] = {
      {"presence fails", [](Checks& c) { c.presence_fails = true; }},
      {"another verification key", [](Checks& c) { c.key = "other-key"; }},
      {"configuration unavailable", [](Checks& c) { c.config_fails = true; }},
      {"plan changed", [](Checks& c) { c.hash = std::string(64, 'd'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checks checks;
    c.change(checks);
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->script = [](const base::ContextPtr& ctx) { return UntilCancelled(ctx); };
    base::HttpClient client;
    // prepareWithChecks blocks until Prepare returns and hands back a handle holding the error and
    // a stop function.
    auto h = prepareWithChecks(base::Context::Background(), client, checks.Make(50ms), kKey, kHash,
                               {runtime, "m", "d"});
    EXPECT_TRUE(h.err == base::ErrCanceled) << base::Text(h.err);
    // Both calls are made on the tick that cancels.
    EXPECT_EQ(checks.presence_calls.load(), 1);
    EXPECT_EQ(checks.config_calls.load(), 1);
    // stop is called on every handle; the success test shows it is what ends the runtime's
    // context.
    h.stop();
  }
}

// Five ticks of 20 s reach 100 s. Checks run at 20, 40, 60 and 80 s, and at 100 s the limit ends
// the preparation instead of a fifth check, hence counts of 4.
TEST(PrepareWithPresence, PreparationThatOutlastsTheLimitIsCancelled) {
  // On the test's clock: checks every 20 s, the limit at 100 s, a runtime
  // that would wait two hours.
  auto clock = std::make_shared<base::ManualClock>();
  // Waits on this context use the manual clock, so Advance drives both the runtime's WaitFor and
  // the watcher's interval.
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  Checks checks;
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->script = [](const base::ContextPtr& ctx) { return UntilCancelled(ctx, 2h); };
  base::HttpClient client;
  // Runs asynchronously because prepareWithChecks blocks until the runtime returns, while this
  // thread must keep advancing the clock.
  auto prepared = std::async(std::launch::async, [&, ctx = ctx] {
    return prepareWithChecks(ctx, client, checks.Make(20s, 100s), kKey, kHash, {runtime, "m", "d"});
  });
  // A failed check below ends the runtime's wait before the preparation is awaited.
  std::shared_ptr<void> end(nullptr, [cancel = cancel](void*) { cancel(); });
  // Advancing only after both waits are registered keeps an advance from passing before a waiter
  // is listening, which would leave it waiting forever.
  for (int tick = 1; tick <= 5; ++tick) {
    // The runtime's wait and the watcher's, both begun.
    ASSERT_TRUE(clock->AwaitWaits(2)) << "the waits before " << tick * 20 << " s";
    clock->Advance(20s);
  }
  // A real-time bound so that a preparation that never ends fails the test instead of blocking it.
  ASSERT_EQ(prepared.wait_for(60s), std::future_status::ready) << "the preparation's end at its limit";
  auto h = prepared.get();
  // Present and approved on every check, and still cancelled as such, at
  // the limit and not a moment later.
  EXPECT_TRUE(h.err == base::ErrCanceled) << base::Text(h.err);
  EXPECT_EQ(checks.presence_calls.load(), 4);
  EXPECT_EQ(checks.config_calls.load(), 4);
  // Exactly 100 s shows nothing advanced the clock after cancellation at the limit.
  EXPECT_EQ(clock->Now() - start, 100s);
  h.stop();
}

// The script polls every 10 ms, at most 12000 times (120 s), until presence has been checked twice
// at the 30 ms interval, then succeeds.
TEST(PrepareWithPresence, SuccessKeepsTheContextUntilStop) {
  Checks checks;
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->script = [&checks](const base::ContextPtr& ctx) {
    // Until a few checks have passed (two minutes at most).
    for (int i = 0; i < 12000 && checks.presence_calls.load() < 2; ++i) {
      if (ctx->WaitFor(10ms)) return ctx->Err();
    }
    return base::Error();
  };
  base::HttpClient client;
  auto h = prepareWithChecks(base::Context::Background(), client, checks.Make(30ms), kKey, kHash,
                             {runtime, "m", "d"});
  EXPECT_EQ(base::Text(h.err), "");
  EXPECT_GE(checks.presence_calls.load(), 2);
  // The watcher has ended: no more checks, and the runtime's context lives on.
  const int calls = checks.presence_calls.load();
  // 100 ms spans more than three 30 ms intervals, so a watcher still running would have raised the
  // count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks.presence_calls.load(), calls);
  ASSERT_NE(runtime->seen, nullptr);
  EXPECT_FALSE(runtime->seen->Done());
  h.stop();
  // The context the runtime kept is ended by stop, not by success.
  EXPECT_TRUE(runtime->seen->Err() == base::ErrCanceled);
}

// Prepare fails at once, and with a 20 s interval no check can happen first. The runtime's context
// is already ended before stop.
TEST(PrepareWithPresence, FailedPreparationEndsItsContextAtOnce) {
  Checks checks;
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->script = [](const base::ContextPtr&) { return base::NewError("verified runtime startup timed out"); };
  base::HttpClient client;
  auto h = prepareWithChecks(base::Context::Background(), client, checks.Make(20s), kKey, kHash, {runtime, "m", "d"});
  EXPECT_EQ(base::Text(h.err), "verified runtime startup timed out");
  EXPECT_TRUE(runtime->seen->Done());
  EXPECT_EQ(checks.presence_calls.load(), 0);
  h.stop();
}

// The clock is never advanced, so only the caller's cancellation can end the runtime's wait.
TEST(PrepareWithPresence, CallerEndingEndsThePreparation) {
  Checks checks;
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->script = [](const base::ContextPtr& ctx) { return UntilCancelled(ctx); };
  // On the test's clock, which shows when the waits have begun.
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  // Cancelling only after both waits have begun makes the cancellation reach a preparation already
  // under way.
  std::thread stopper([clock, cancel = cancel] {
    EXPECT_TRUE(clock->AwaitWaits(2)) << "the runtime's wait and the watcher's";
    cancel();
  });
  base::HttpClient client;
  auto h = prepareWithChecks(ctx, client, checks.Make(20s), kKey, kHash, {runtime, "m", "d"});
  // Joined before checking h so the stopper's expectation is settled.
  stopper.join();
  EXPECT_TRUE(h.err == base::ErrCanceled);
  h.stop();
}

// The service's checks: presence and the verified configuration, on the sim.
TEST(PrepareWithPresence, ServiceChecksAskPresenceAndConfiguration) {
  // The simulated service answers presence with 202 and its own configuration key, and serves a
  // plan it signed itself.
  testing_support::ServiceSim sim;
  const std::string device = "dev-1";
  Value plan = testing_support::MakePlan(device, testing_support::ExpiresIn(3600s));
  const std::string hash = testing_support::PlanHash(plan);
  std::atomic<int> presences{0};
  std::string key = sim.PublicKeyBase64();
  std::mutex mu;
  // Counts presence posts; mu guards the key read.
  sim.On("POST", testing_support::DevicePathRegex(device, "/presence"), [&](const auto&) {
    ++presences;
    std::lock_guard<std::mutex> l(mu);
    return testing_support::SimResponse::Json(202, R"({"configuration_public_key":")" + key + R"("})");
  });
  // Signed by the sim's signer, so verification against the sim's public key succeeds and PlanHash
  // matches hash.
  testing_support::ServeConfiguration(sim, device, [&] {
    return testing_support::SignConfiguration(testing_support::SignerOf(sim), device, plan);
  });
  // Built from the client, the sim's URL, the device id, the bearer token and the key the
  // configuration must be signed with.
  auto checks = servicePresenceChecks({deviceServiceClient(), sim.DeviceAgentURL(), device, "tok"},
                                      sim.PublicKeyBase64());
  auto got_key = checks.presence(base::Context::Background());
  ASSERT_TRUE(got_key.ok()) << base::Text(got_key.error());
  EXPECT_EQ(*got_key, sim.PublicKeyBase64());
  auto config = checks.configuration(base::Context::Background());
  ASSERT_TRUE(config.ok()) << base::Text(config.error());
  EXPECT_EQ(config->PlanHash, hash);
  // One post in all: fetching the configuration does not post presence.
  EXPECT_EQ(presences.load(), 1);
  for (const auto& r : sim.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
}

// Wrapped memory and cancellation errors keep their codes, so those are recognised through
// wrapping. A wrapped "startup timed out" falls back to preparation_failed, so that code needs the
// bare message. The memory code is also given for a specific message text.
TEST(PreparationFailure, Codes) {
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {adapters::ErrInsufficientMemory, "insufficient_startup_memory"},
      {base::WrapPrefix("startup", adapters::ErrInsufficientMemory), "insufficient_startup_memory"},
      {base::NewError("current memory cannot fit approved llama.cpp context; refresh capacity before retry"),
       "insufficient_startup_memory"},
      {base::ErrCanceled, "preparation_cancelled"},
      {base::WrapPrefix("download", base::ErrCanceled), "preparation_cancelled"},
      {base::ErrDeadlineExceeded, "preparation_deadline"},
      {base::NewError("could not start verified runtime"), "runtime_launch_failed"},
      {base::NewError("installation approval changed"), "activation_rejected"},
      {base::NewError("verified runtime exited during startup"), "runtime_exited_before_ready"},
      {base::NewError("verified runtime startup timed out"), "runtime_readiness_timeout"},
      {base::WrapPrefix("prepare", base::NewError("verified runtime startup timed out")), "preparation_failed"},
      {base::NewError("model file digest mismatch"), "preparation_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(preparationFailureCode(c.err), c.code) << base::Text(c.err);
  // A fixed time makes updated_at exact; the object's keys come out in the order code, plan_hash,
  // stage, updated_at.
  base::SysTime t{std::chrono::seconds(1772352942)};
  EXPECT_EQ(*encodePreparationFailure("preparation_failed", kHash, kStageStartup, t),
            R"({"code":"preparation_failed","plan_hash":")" + kHash +
                R"(","stage":"startup","updated_at":"2026-03-01T08:15:42Z"})");
}

// The record lives at the state path plus ".preparation-failure.json" and is only ever
// overwritten.
TEST(PreparationFailure, RecordIsReplacedWholeAndNeverRemoved) {
  TempDir dir;
  const std::string state = dir / "state.json";
  const std::string path = state + ".preparation-failure.json";
  // A null error writes nothing, so no file appears.
  recordPreparationFailure(state, kStageCapacity, kHash, nullptr);
  EXPECT_FALSE(Exists(path));
  recordPreparationFailure(state, kStageCapacity, kHash, adapters::ErrInsufficientMemory);
  // MatchesRegex must match the whole text, so the file holds exactly this one object.
  EXPECT_THAT(ReadAll(path), MatchesRegex(R"(\{"code":"insufficient_startup_memory","plan_hash":"c{64}",)"
                                          R"("stage":"capacity","updated_at":"[0-9T:-]+Z"\})"));
  // Owner read and write only.
  EXPECT_EQ(deviceagent_test::Mode(path), 0600u);
  // The second failure replaces the first; an empty plan hash is written as an empty string.
  recordPreparationFailure(state, kStageConfiguration, "", base::NewError("unapproved llama.cpp model identity"));
  EXPECT_THAT(ReadAll(path), MatchesRegex(R"(\{"code":"preparation_failed","plan_hash":"","stage":"configuration",.*)"));
  // Only the record is left in the directory, with no temporary or extra files.
  EXPECT_THAT(deviceagent_test::Listing(dir.path()), ::testing::ElementsAre("state.json.preparation-failure.json"));
  // An unwritable place is skipped silently.
  recordPreparationFailure(dir / "missing/state.json", kStageStartup, kHash, base::ErrCanceled);
  // A missing parent directory is not created, and no error escapes.
  EXPECT_FALSE(Exists(dir / "missing"));
}

// When the preparation failed, activation still runs with that error and the record gets stage
// "startup" with its code. When only activation fails, the stage is "activation". A memory
// shortage skips activation and gives back one attempt, 2 becoming 1. A success leaves the older
// record as it was.
TEST(FinishServicePreparation, Table) {
  const base::Error rejected = base::NewError("installation approval changed");
  struct Case {
    std::string name;
    base::Error prep;
    base::Error activation;
    std::string want;
    bool activated;
    std::string record;  // "" none, else "<stage> <code>"
    int attempts_after;
  } cases[] = {
      {"prepared and activated", nullptr, nullptr, "", true, "", 2},
      {"prepared, activation refused", nullptr, rejected, "installation approval changed", true,
       "activation activation_rejected", 2},
      {"preparation failed", base::NewError("verified runtime exited during startup"),
       base::NewError("verified runtime exited during startup"), "verified runtime exited during startup", true,
       "startup runtime_exited_before_ready", 2},
      {"memory short", adapters::ErrInsufficientMemory, nullptr, base::Text(adapters::ErrInsufficientMemory), false,
       "startup insufficient_startup_memory", 1},
      {"cancelled", base::ErrCanceled, base::ErrCanceled, "context canceled", true, "startup preparation_cancelled", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string state = dir / "state.json";
    // An older failure stays unless this attempt fails.
    WriteFile(state + ".preparation-failure.json", "older");
    // The plan has used two attempts before this one.
    std::map<std::string, int> attempts{{kHash, 2}};
    bool activated = false;
    // The callback checks that it receives exactly the preparation's error.
    base::Error got = finishServicePreparation(state, kHash, attempts, c.prep, [&](const base::Error& prep) {
      activated = true;
      EXPECT_TRUE(prep == c.prep);
      return c.activation;
    });
    EXPECT_EQ(base::Text(got), c.want);
    EXPECT_EQ(activated, c.activated);
    EXPECT_EQ(attempts[kHash], c.attempts_after);
    const std::string record = ReadAll(state + ".preparation-failure.json");
    if (c.record.empty()) {
      EXPECT_EQ(record, "older");
    } else {
      // Each expected record is "<stage> <code>", split at the first space.
      const std::string stage = c.record.substr(0, c.record.find(' '));
      const std::string code = c.record.substr(c.record.find(' ') + 1);
      EXPECT_THAT(record, ::testing::HasSubstr(R"("code":")" + code + R"(")"));
      EXPECT_THAT(record, ::testing::HasSubstr(R"("stage":")" + stage + R"(")"));
    }
  }
  // A memory shortage never takes the count below zero, nor adds a plan.
  std::map<std::string, int> attempts{{kHash, 0}};
  TempDir dir;
  (void)finishServicePreparation(dir / "state.json", kHash, attempts, adapters::ErrInsufficientMemory,
                                 [](const base::Error&) { return base::Error(); });
  (void)finishServicePreparation(dir / "state.json", "other", attempts, adapters::ErrInsufficientMemory,
                                 [](const base::Error&) { return base::Error(); });
  // The count at 0 stays 0, and the unknown plan "other" is not inserted.
  EXPECT_EQ(attempts, (std::map<std::string, int>{{kHash, 0}}));
}

}  // namespace
}  // namespace deviceagent
