// The managed llama-server runtime end to end: Prepare installs the test
// release (with the fake llama-server), downloads and verifies the model,
// starts the fake under the guardian and waits for it; Stop proves its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "adapters/guard_tests/guard_test_util.h"
#include "adapters/tests/adapter_test_env.h"
#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "adapters/managed_llama.h"
#include "adapters/model_fetch.h"
#include "adapters/ownership.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "testing/llama_release_sim.h"
#include "testing/service_sim.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using adapters::kDevstralModel;
using adapters::kQwen3CoderModel;
using guard_test::TempDir;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// NUL-separated /proc entries as a list.
std::vector<std::string> ProcList(pid_t pid, const char* what) {
  // Reads the whole /proc file and splits it at each NUL byte, so "a\0b\0" gives {"a","b"}; both
  // cmdline and environ end every entry with a NUL, so no entry is left out. Any bytes after the
  // last NUL are dropped.
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
  std::vector<std::string> out;
  // A process that has already gone gives an empty list, which then fails the comparison with the
  // expected argv or environment.
  if (!text.ok()) return out;
  size_t start = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\0') {
      out.push_back(text->substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The test release, the model hub and a model, served by the simulator; a
// runtime record filled in as the service fills it.
class ManagedLlamaEnv {
 public:
  // The simulator answers for three hosts: the release, its assets and the model hub. It serves
  // the test release and a single model file whose bytes and hash are fixed here.
  explicit ManagedLlamaEnv(const std::string& model, int64_t context)
      : sim_({adapters::LlamaReleaseHost(), adapters::LlamaAssetHost(), adapters::ModelHubHost()}) {
    testing_support::ServeLlamaRelease(sim_);
    // Models with no known file name, such as the unapproved one in the refusal cases, fall back
    // to "model.gguf" so that the environment can still be built.
    gguf_ = adapters::llamaModelFile(model).ok() ? *adapters::llamaModelFile(model) : "model.gguf";
    // The weights are the four bytes "GGUF" followed by 4096 filler bytes, 4100 bytes in all; the
    // manifest below records this size and its SHA-256.
    weights_ = "GGUF" + std::string(4096, '\x03');
    sim_.On("GET", "/org/model/resolve/main/" + gguf_, [this](const RecordedRequest&) {
      SimResponse r;
      r.body = weights_;
      return r;
    });
    rt.Supervisor.Manifest.Files = {{gguf_, base::Sha256Hex(weights_), static_cast<int64_t>(weights_.size())}};
    // The manifest's digest serves as the approval passed to Prepare. The refusal cases that
    // change the manifest later make it differ from this digest.
    digest = *rt.Supervisor.Manifest.Digest();
    agent_ = tmp_ / "agent";
    rt.RuntimeRoot = agent_ + "/" + adapters::llamaRuntimeDirName(adapters::nativeArchitecture()) + "/b11457";
    // The model folder is named after the digest with its first seven characters dropped.
    rt.Supervisor.Root = agent_ + "/models/" + digest.substr(7);
    rt.Supervisor.Source = std::string("https://") + adapters::ModelHubHost() + "/org/model/resolve/main";
    rt.Supervisor.ContextLimit = context;
    rt.Supervisor.OwnerRecordPath = agent_ + "/state.json.runtime-owner.json";
    rt.Supervisor.ExitReportPath = agent_ + "/state.json.runtime-exit.json";
    rt.Supervisor.OwnerDevice = "device-1";
    rt.Supervisor.OwnerPlan = std::string(64, 'a');
    // The budget is exactly what the model needs at this context, so the one-byte-short case lands
    // just below the line. An unknown model gets 0.
    auto need = adapters::LlamaModelMemoryRequired(model, context);
    const int64_t exact = need.ok() ? *need : 0;
    rt.MemoryBudget = [exact] { return exact; };
  }

  std::string home() const { return tmp_ / "home"; }
  // Counts the simulator's recorded requests sent to one host. The tests use it to show that a
  // step did or did not contact that host.
  size_t Requests(const std::string& host) const {
    size_t n = 0;
    for (const auto& r : sim_.Requests()) n += r.host == host;
    return n;
  }
  size_t AllRequests() const { return sim_.Requests().size(); }

  // The constructor fills in rt; each test may change its fields afterwards but before it calls
  // Prepare.
  adapters::ManagedLlamaCPP rt;
  std::string digest;
  const std::string& gguf() const { return gguf_; }
  const std::string& agent() const { return agent_; }

 private:
  TempDir tmp_;
  ServiceSim sim_;
  std::string gguf_, weights_, agent_;
};

// The arguments llama-server must get, written out in full.
std::vector<std::string> ExpectedArgv(const adapters::ManagedLlamaCPP& rt, const std::string& model,
                                      const std::string& gguf, int port, bool cpu_only, const std::string& tmpl) {
  // Devstral gets a lower temperature and extra cache flags. cpu_only sets -ngl to 0 instead of
  // 99, and a chat template file is passed only when one is expected.
  const bool dev = model == kDevstralModel;
  const adapters::ManagedVLLM& sup = rt.Supervisor;
  std::vector<std::string> a = {rt.RuntimeRoot + "/llama-server", "-m", sup.Root + "/" + gguf, "--alias", model,
                                "--host", "127.0.0.1", "--port", std::to_string(port), "-c",
                                std::to_string(sup.ContextLimit), "-np", "1", "-ngl", cpu_only ? "0" : "99",
                                "--jinja", "--fit", "off", "--no-webui", "--no-context-shift", "--temp",
                                dev ? "0.15" : "0.7", "--top-p", "0.8", "--top-k", "20", "--repeat-penalty", "1.05"};
  if (dev) a.insert(a.end(), {"--cache-ram", "0", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  if (!tmpl.empty()) a.insert(a.end(), {"--chat-template-file", tmpl});
  return a;
}

// Returns null if the request fails or the status is not 200. The body is parsed without throwing,
// so a missing field simply fails the caller's EXPECTs.
base::json::Value GetJSON(const std::string& url) {
  base::HttpClient client(base::HttpClientOptions{.timeout = 60s});
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto res = client.Do(base::Context::Background(), req);
  if (!res.ok() || res->status != 200) return nullptr;
  return base::json::Value::parse(res->body, nullptr, false);
}

// A transport failure gives status 0 with a null body.
std::pair<int, base::json::Value> PostJSON(const std::string& url, const base::json::Value& body) {
  base::HttpClient client(base::HttpClientOptions{.timeout = 60s});
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  auto res = client.Do(base::Context::Background(), req);
  if (!res.ok()) return {0, nullptr};
  return {res->status, base::json::Value::parse(res->body, nullptr, false)};
}

// A conversation that only the extended Devstral template accepts: a user
// message continuing a tool-result turn.
base::json::Value Continuation() {
  return base::json::Value::parse(R"({"messages":[
    {"role":"system","content":"S"},
    {"role":"user","content":"fix"},
    {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"data"},
    {"role":"user","content":"compact"}]})");
}

TEST(ManagedLlamaPrepare, RunsTheFakeUnderTheGuardianWithItsExactCommandAndEnvironment) {
  struct Case {
    std::string name, model;
    int64_t context;
    bool cpu_only;  // the x86_64 build's setting
    std::optional<std::string> home;
    const char* tmpl;  // "extended", "base" or ""
    int apply_status;  // of the continuation conversation
  };
  // Devstral at 49152 gets the extended template, which accepts the continuation (200). At 8192 it
  // gets the base template, which rejects it (500). Qwen3-Coder gets no template file.
  const Case cases[] = {
      {"x86_64 Devstral at 49152", kDevstralModel, 49152, true, "set", "extended", 200},
      {"arm64 Devstral at 8192", kDevstralModel, 8192, false, "set", "base", 500},
      {"arm64 Qwen3-Coder at 32768, HOME unset", kQwen3CoderModel, 32768, false, std::nullopt, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedLlamaEnv env(c.model, c.context);
    // When HOME is unset the runtime still passes "HOME=" with an empty value, as want_env below
    // expects.
    adapters_test::ScopedEnv home("HOME", c.home ? std::optional<std::string>(env.home()) : std::nullopt);
    int platform_checks = 0;
    env.rt.CPUOnly = c.cpu_only;
    if (c.cpu_only) {
      // The check is counted only on the CPU-only path. Prepare must call it twice, once before
      // and once after preparation.
      env.rt.CheckPlatform = [&platform_checks]() -> base::Error {
        ++platform_checks;
        return nullptr;
      };
    }
    base::HttpClient client(base::HttpClientOptions{.timeout = 60s});
    ASSERT_EQ(base::Text(env.rt.Prepare(base::Context::Background(), client, c.model, env.digest)), "");
    if (c.cpu_only) {
      EXPECT_EQ(platform_checks, 2) << "before and after preparation";
    }

    auto record = adapters::ReadRuntimeOwnership(env.rt.Supervisor.OwnerRecordPath);
    ASSERT_TRUE(record.ok()) << base::Text(record.error());
    EXPECT_EQ(record->State, "running");
    EXPECT_EQ(record->Instance, env.rt.OwnedInstanceID());
    // Without QualifiedLimits the public InstanceID stays empty, even though the run has an owned
    // instance id.
    EXPECT_EQ(env.rt.InstanceID(), "") << "no fence without qualified limits";
    const pid_t pid = static_cast<pid_t>(record->PID);
    ASSERT_GT(pid, 0);

    const std::string endpoint = env.rt.Endpoint();
    ASSERT_EQ(endpoint.rfind("http://127.0.0.1:", 0), 0u) << endpoint;
    // The port is the number after the last colon of the loopback endpoint chosen by Prepare.
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    std::string tmpl;
    if (std::string(c.tmpl) == "extended") {
      // Templates sit in a folder beside the model root, named by the SHA-256 of their content.
      tmpl = env.rt.Supervisor.Root + ".templates/template-" + base::Sha256Hex(*adapters::extendedDevstralTemplate()) +
             ".jinja";
    } else if (std::string(c.tmpl) == "base") {
      tmpl = env.rt.Supervisor.Root + ".templates/template-" + base::Sha256Hex(adapters::llamaTemplate()) + ".jinja";
    }
    EXPECT_EQ(ProcList(pid, "cmdline"), ExpectedArgv(env.rt, c.model, env.gguf(), port, c.cpu_only, tmpl));
    // The child gets exactly these two variables, in this order. The comparison covers the whole
    // environ list, so any inherited variable would fail it.
    const std::vector<std::string> want_env = {"HOME=" + (c.home ? env.home() : std::string()),
                                               "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    EXPECT_EQ(ProcList(pid, "environ"), want_env);
    EXPECT_EQ(::getpgid(pid), pid) << "the runtime leads its own process group";

    // The fake answers from what its command line told it.
    EXPECT_TRUE(env.rt.Healthy(client));
    auto props = GetJSON(endpoint + "/props");
    // The fake's answers reflect its -c, -np and --alias arguments, which ties the command line to
    // the server's behaviour.
    EXPECT_EQ(props["default_generation_settings"]["n_ctx"], c.context);
    EXPECT_EQ(props["total_slots"], 1);
    EXPECT_EQ(props["model_alias"], c.model);
    auto [status, applied] = PostJSON(endpoint + "/apply-template", Continuation());
    EXPECT_EQ(status, c.apply_status) << applied.dump();
    if (c.model == kQwen3CoderModel) {
      EXPECT_EQ(applied["prompt"].get<std::string>().rfind("<|im_start|>system\nS", 0), 0u);
    }
    // The runtime's request budget counts through the fake as through
    // llama-server (/props, /apply-template, /tokenize).
    base::json::Value request = {{"model", c.model},
                                 {"messages", base::json::Value::array({{{"role", "user"}, {"content", "hello there"}}})}};
    auto* budgeter = adapters::Find<adapters::RequestBudgeter>(&env.rt);
    ASSERT_NE(budgeter, nullptr);
    auto budget = budgeter->Budget(base::Context::Background(), client, request.dump(), "adapt");
    ASSERT_TRUE(budget.ok()) << base::Text(budget.error());
    EXPECT_GT(budget->limits["prompt_tokens"], 2);
    // The output limit is a quarter of the context, capped at 4096. 49152 and 32768 both hit the
    // cap; 8192 gives 2048.
    EXPECT_EQ(budget->limits["output_limit"], std::min<int64_t>(c.context / 4, 4096));
    auto [chat_status, chat] =
        PostJSON(endpoint + "/v1/chat/completions",
                 base::json::Value::parse(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3})"));
    EXPECT_EQ(chat_status, 200);
    // With max_tokens 3 the fake stops at the limit, reports "length" and counts exactly 3
    // completion tokens.
    EXPECT_EQ(chat["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(chat["usage"]["completion_tokens"], 3);

    // Stop must leave a "stopped" record for the same PID and an empty process group. KillGroup
    // only cleans up after a failed expectation.
    ASSERT_EQ(base::Text(env.rt.Stop()), "");
    record = adapters::ReadRuntimeOwnership(env.rt.Supervisor.OwnerRecordPath);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->State, "stopped");
    EXPECT_EQ(record->PID, pid);
    EXPECT_TRUE(guard_test::GroupGone(pid, 30s));
    EXPECT_FALSE(env.rt.Healthy(client));
    guard_test::KillGroup(pid);
  }
}

// A health check that hangs inside a request's budget ends with the
// request's cancel, not at the client's time-out.
TEST(ManagedLlamaPrepare, AHungHealthCheckEndsWithTheCancelledRequest) {
  ManagedLlamaEnv env(kQwen3CoderModel, 32768);
  std::filesystem::create_directories(env.home());
  adapters_test::ScopedEnv home("HOME", env.home());
  const std::string marker = env.home() + "/health-held";
  // The fake reads this script from its HOME. The script asks it to hold a health answer and names
  // the marker file that the helper uses.
  guard_test::WriteText(env.home() + "/fake-llama-server.json",
                        R"({"hold_health":{"after":1,"marker":")" + marker + R"("}})");
  base::HttpClient client(base::HttpClientOptions{.timeout = 5s});
  ASSERT_EQ(base::Text(env.rt.Prepare(base::Context::Background(), client, kQwen3CoderModel, env.digest)), "");
  auto record = adapters::ReadRuntimeOwnership(env.rt.Supervisor.OwnerRecordPath);
  ASSERT_TRUE(record.ok());
  // The callback given to the helper stops the runtime. The cancelled budget must be refused with
  // "token_count_unavailable".
  EXPECT_EQ(guard_test::BudgetCancelledDuringAHungHealthCheck(env.rt, marker, [&] { (void)env.rt.Stop(); }),
            "token_count_unavailable");
  // A further Stop after the one inside the helper still succeeds.
  EXPECT_EQ(base::Text(env.rt.Stop()), "");
  guard_test::KillGroup(static_cast<pid_t>(record->PID));
}

// The cases follow the order in which Prepare refuses. downloads marks the cases whose refusal
// comes after the model and runtime were fetched.
TEST(ManagedLlamaPrepare, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::string model = kDevstralModel;
    int64_t context = 16384;
    std::function<void(adapters::ManagedLlamaCPP&)> change;
    std::string err;
    bool downloads;  // the model and the runtime were fetched before the refusal
  };
  // A single error value, so that the identity check below can show that Prepare returns the
  // check's own error rather than a copy of its text.
  const base::Error platform = base::NewError("platform says no");
  const Case cases[] = {
      {"CPU-only without a platform check", kDevstralModel, 16384, [](auto& rt) { rt.CPUOnly = true; },
       "Intel platform validation required", false},
      {"platform check fails first", kDevstralModel, 16384,
       [&](auto& rt) { rt.CheckPlatform = [&] { return platform; }; }, "platform says no", false},
      {"unapproved model", "llama3.1:8b", 8192, nullptr, "invalid compiled llama.cpp capacity policy", false},
      {"context not in the policy", kQwen3CoderModel, 49152, nullptr, "unsupported llama.cpp context capacity", false},
      {"qualified limits", kDevstralModel, 16384,
       [](auto& rt) { rt.Supervisor.QualifiedLimits = adapters::HostLimits{}; },
       "unqualified llama.cpp model or limits", false},
      {"a second manifest file", kDevstralModel, 16384,
       [](auto& rt) {
         // Adding a second file changes the manifest's shape. This is refused before any fetch,
         // with the same message as qualified limits.
         rt.Supervisor.Manifest.Files.push_back({"extra.bin", std::string(64, '0'), 1});
       },
       "unqualified llama.cpp model or limits", false},
      {"the model file under another name", kDevstralModel, 16384,
       [](auto& rt) { rt.Supervisor.Manifest.Files[0].Path = "model.gguf"; }, "unqualified llama.cpp model or limits",
       false},
      {"no ownership plan", kDevstralModel, 16384, [](auto& rt) { rt.Supervisor.OwnerPlan.clear(); },
       "durable runtime ownership required", false},
      {"no ownership record path", kDevstralModel, 16384, [](auto& rt) { rt.Supervisor.OwnerRecordPath.clear(); },
       "durable runtime ownership required", false},
      {"one byte short of memory", kDevstralModel, 16384,
       [](auto& rt) {
         // Wraps the exact budget and takes one byte off it, so the memory refusal comes only
         // after the artefacts have been fetched.
         auto budget = rt.MemoryBudget;
         rt.MemoryBudget = [budget] { return budget() - 1; };
       },
       "current memory cannot fit approved llama.cpp context; refresh capacity before retry", true},
      {"no memory budget", kDevstralModel, 16384, [](auto& rt) { rt.MemoryBudget = nullptr; },
       "current memory cannot fit approved llama.cpp context; refresh capacity before retry", true},
      {"platform check fails after preparation", kDevstralModel, 16384,
       [&](auto& rt) {
         // The shared counter lets the first call pass and fails the second. This shows that a
         // check after preparation can still refuse once the downloads are done.
         auto calls = std::make_shared<int>(0);
         rt.CheckPlatform = [&, calls]() -> base::Error { return ++*calls == 2 ? platform : nullptr; };
       },
       "platform says no", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedLlamaEnv env(c.model, c.context);
    // A null change leaves the environment as the constructor built it.
    if (c.change) c.change(env.rt);
    base::HttpClient client(base::HttpClientOptions{.timeout = 60s});
    base::Error err = env.rt.Prepare(base::Context::Background(), client, c.model, env.digest);
    EXPECT_EQ(base::Text(err), c.err);
    // Both memory cases must also carry ErrInsufficientMemory, so callers can tell them apart from
    // other refusals.
    if (c.err.rfind("current memory", 0) == 0) {
      EXPECT_TRUE(base::Is(err, adapters::ErrInsufficientMemory));
    }
    if (c.err == "platform says no") {
      EXPECT_EQ(err, platform) << "the check's own error";
    }
    // What was fetched stays; nothing was started.
    EXPECT_EQ(env.AllRequests() > 0, c.downloads);
    EXPECT_EQ(base::Text(adapters::VerifyLlamaRuntime(env.rt.RuntimeRoot)).empty(), c.downloads);
    EXPECT_EQ(base::Text(env.rt.Supervisor.Manifest.Verify(env.rt.Supervisor.Root, env.digest)).empty(), c.downloads);
    struct stat st;
    EXPECT_NE(::lstat(env.rt.Supervisor.OwnerRecordPath.c_str(), &st), 0) << "no guardian ran";
    EXPECT_EQ(env.rt.OwnedInstanceID(), "");
    EXPECT_EQ(base::Text(env.rt.Stop()), "") << "nothing started, nothing to stop";
  }
}

// PrepareArtifacts fetches the model and writes the template, but installs no runtime and picks no
// port.
TEST(ManagedLlamaPrepare, PrepareArtifactsOnlyDownloads) {
  {
    ManagedLlamaEnv env(kDevstralModel, 49152);
    ASSERT_EQ(base::Text(env.rt.PrepareArtifacts(base::Context::Background(), kDevstralModel, env.digest)), "");
    EXPECT_EQ(base::Text(env.rt.Supervisor.Manifest.Verify(env.rt.Supervisor.Root, env.digest)), "");
    const std::string tmpl = env.rt.Supervisor.Root + ".templates/template-" +
                             base::Sha256Hex(*adapters::extendedDevstralTemplate()) + ".jinja";
    EXPECT_EQ(base::ReadFile(tmpl).ok() ? *base::ReadFile(tmpl) : "", *adapters::extendedDevstralTemplate());
    EXPECT_EQ(env.Requests(adapters::LlamaReleaseHost()), 0u) << "no runtime is installed";
    EXPECT_FALSE(std::filesystem::exists(env.rt.RuntimeRoot));
    EXPECT_EQ(env.rt.Endpoint(), "") << "no port was chosen";
    // No memory check, no manifest-shape check.
    env.rt.MemoryBudget = nullptr;
    EXPECT_EQ(base::Text(env.rt.PrepareArtifacts(base::Context::Background(), kDevstralModel, env.digest)), "");
  }
  {
    ManagedLlamaEnv env("llama3.1:8b", 8192);
    // This path has its own refusal text for an unapproved model, different from Prepare's
    // capacity policy message, and it contacts no host.
    EXPECT_EQ(base::Text(env.rt.PrepareArtifacts(base::Context::Background(), "llama3.1:8b", env.digest)),
              "unapproved llama.cpp model");
    EXPECT_EQ(env.AllRequests(), 0u) << "the download source is not contacted";
  }
  {
    ManagedLlamaEnv env(kQwen3CoderModel, 8192);
    // A CPU-only setting with no platform check is refused before anything is fetched.
    env.rt.CPUOnly = true;
    EXPECT_EQ(base::Text(env.rt.PrepareArtifacts(base::Context::Background(), kQwen3CoderModel, env.digest)),
              "Intel platform validation required");
    EXPECT_EQ(env.AllRequests(), 0u);
  }
}

TEST(ManagedLlamaPrepare, AvailableOnlyWithThePinnedBuildInstalled) {
  ManagedLlamaEnv env(kQwen3CoderModel, 8192);
  // Available stays false until the pinned runtime has been installed under RuntimeRoot.
  EXPECT_FALSE(env.rt.Available());
  ASSERT_EQ(base::Text(adapters::EnsureLlamaRuntime(base::Context::Background(), env.rt.RuntimeRoot)), "");
  EXPECT_TRUE(env.rt.Available());
  // Feeding in the release description from the source tree makes Available false again. Passing
  // nullopt restores the built-in data.
  auto unfilled = base::ReadFile(testing_support::SourceDir() + "/adapters/llama_release.json");
  ASSERT_TRUE(unfilled.ok());
  adapters::testhooks::SetLlamaReleaseData(*unfilled);
  EXPECT_FALSE(env.rt.Available());
  adapters::testhooks::SetLlamaReleaseData(std::nullopt);
  EXPECT_TRUE(env.rt.Available());
  EXPECT_EQ(env.rt.Name(), "llamacpp");
}

}  // namespace
