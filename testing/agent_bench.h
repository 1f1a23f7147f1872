#pragma once
// The device agent's service around it, for preparation and staging tests,
// the demo and the benchmarks: a private HOME, the service simulator
// answering presence, the signed configuration, the pending installation,
// installation reports and reconciliation for one device, the model hub
// serving the generated model releases, and the release host serving the
// test llama.cpp archive; and the approved plans this build accepts.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "adapters/model_fetch.h"
#include "agent/api.h"
#include "agent/configuration.h"
#include "base/files.h"
#include "base/json.h"
#include "device-agent/llama_plan.h"
#include "device-agent/modes.h"
#include "testing/gate.h"
#include "testing/llama_release_sim.h"
#include "testing/scratch.h"
#include "testing/service_sim.h"
#include "testing/signed_config.h"
#include "testing/testing.h"

namespace testing_support {

// The Intel runtime archive digest this build pins.
inline std::string PinnedIntelArchive() {
  auto dist = adapters::llamaDistributionFor("darwin", "amd64");
  return dist.ok() ? dist->ArchiveSHA256 : std::string();
}

// The plan's model identity for a built-in release.
inline base::json::Value ModelIdentity(const std::string& model) {
  auto release = deviceagent::approvedRelease(model);
  if (!release.ok()) std::abort();
  base::json::Value files = base::json::Value::array();
  for (const auto& f : release->Manifest.Files) files.push_back({{"path", f.Path}, {"sha256", f.SHA256}, {"size", f.Size}});
  base::json::Value id = base::json::Value::object();
  id["runtime_model"] = model;
  id["digest"] = release->Digest;
  id["revision"] = release->Revision;
  id["manifest"] = {{"files", files}};
  return id;
}

// The plan members of a llama.cpp plan that this build accepts on `arch`
// (Intel plans add their profile word and the pinned archive digest).
inline base::json::Value LlamaPlan(const std::string& model, int64_t context, const std::string& arch) {
  base::json::Value plan = base::json::Value::object();
  plan["runtime"] = "llamacpp";
  plan["runtime_version"] = "b11457";
  plan["model_identity"] = ModelIdentity(model);
  plan["context_limit"] = context;
  plan["max_concurrency"] = 1;
  plan["timeout_seconds"] = 120;
  if (arch == "amd64") {
    plan["intel_cpu_evaluation"] = deviceagent::kIntelEvaluationProfile;
    plan["runtime_archive_sha256"] = PinnedIntelArchive();
  }
  return plan;
}

// The plan this Mac serves end to end: Devstral at 16384 tokens on x86_64,
// Qwen3-Coder at 8192 on arm64.
inline base::json::Value NativePlan() {
  const std::string arch = adapters::nativeArchitecture();
  return arch == "amd64" ? LlamaPlan(adapters::kDevstralModel, 16384, arch)
                         : LlamaPlan(adapters::kQwen3CoderModel, 8192, arch);
}

inline agent::Configuration Configuration(const base::json::Value& plan, const std::string& device = "dev-1",
                                          const std::string& hash = std::string(64, 'c')) {
  agent::Configuration c;
  c.DeviceID = device;
  c.Plan = plan;
  c.PlanHash = hash;
  return c;
}

class AgentBench {
 public:
  static constexpr const char* kDevice = "dev-1";
  static constexpr const char* kToken = "agent-token-1";

  AgentBench()
      : env_("HOME", home_.path()),
        sim({adapters::ModelHubHost(), adapters::LlamaReleaseHost(), adapters::LlamaAssetHost()}) {
    data_dir = home_ / "Library/Application Support/olvenray-device-agent";
    std::filesystem::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0700);
    state_path = data_dir + "/state.json";
    key = sim.PublicKeyBase64();
    ServeModelHub();
    testing_support::ServeLlamaRelease(sim);
    ServeDeviceAPI();
  }
  ~AgentBench() { downloads.Open(); }
  AgentBench(const AgentBench&) = delete;
  AgentBench& operator=(const AgentBench&) = delete;

  std::string home() const { return home_.path(); }
  std::string api() const { return sim.DeviceAgentURL(); }
  // This device's calls on the service's client.
  agent::DeviceClient device() const { return {client, api(), kDevice, kToken}; }

  // A signed plan for this device: the llama.cpp members given, bound to the
  // device and valid for an hour.
  base::json::Value Plan(const base::json::Value& members) const {
    return testing_support::MakePlan(kDevice, testing_support::ExpiresIn(std::chrono::hours(1)), members);
  }
  static std::string Hash(const base::json::Value& plan) { return testing_support::PlanHash(plan); }

  // The pending installation plan, or none (204).
  void SetPending(std::optional<base::json::Value> plan) {
    std::lock_guard<std::mutex> l(mu_);
    pending_ = std::move(plan);
  }
  // The approved configuration, or none (the fetch then fails with 404).
  void SetApproved(std::optional<base::json::Value> plan, const std::string& installation_state = "") {
    std::lock_guard<std::mutex> l(mu_);
    approved_ = std::move(plan);
    approved_state_ = installation_state;
  }
  void SetPresenceKey(const std::string& k) {
    std::lock_guard<std::mutex> l(mu_);
    presence_key_ = k;
  }
  void SetReportStatus(int status) { report_status_ = status; }
  void SetInstallationStatus(int status) { installation_status_ = status; }
  void SetReconciliationStatus(int status) { reconciliation_status_ = status; }

  // The installation reports received, as "phase plan_hash model_digest".
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& r : sim.RequestsTo(testing_support::DevicePathRegex(kDevice, "/installation"))) {
      if (r.method != "POST") continue;
      auto v = base::json::ParseExact(r.body);
      if (!v.ok()) continue;
      out.push_back((*v)["phase"].get<std::string>() + " " + (*v)["plan_hash"].get<std::string>() + " " +
                    (*v)["model_digest"].get<std::string>());
    }
    return out;
  }
  size_t InstallationFetches() const { return Count("GET", "/installation"); }
  size_t Reconciliations() const { return Count("POST", "/reconciliation"); }
  size_t HubRequests() const {
    size_t n = 0;
    for (const auto& r : sim.Requests()) n += r.host == adapters::ModelHubHost();
    return n;
  }
  // Called (on the simulator's thread) when a model file's body has been
  // sent whole.
  void OnModelServed(std::function<void()> f) {
    std::lock_guard<std::mutex> l(mu_);
    on_model_served_ = std::move(f);
  }

  // The staged model folder of a release digest, and its file.
  std::string ModelDir(const std::string& digest) const { return data_dir + "/models/" + digest.substr(7); }

  // Model downloads stall half way through while closed; opened at the
  // latest when the bench goes, so no handler outlives a test.
  testing_support::Gate downloads{true};
  std::atomic<int> downloads_started{0};

  std::string data_dir, state_path, key;
  agent::State state{kDevice, kToken};
  base::HttpClient client = deviceagent::deviceServiceClient();

 private:
  size_t Count(const std::string& method, const std::string& leaf) const {
    size_t n = 0;
    for (const auto& r : sim.RequestsTo(testing_support::DevicePathRegex(kDevice, leaf))) n += r.method == method;
    return n;
  }

  void ServeModelHub() {
    const std::string root = testing_support::BuildDir() + "/testing/model_releases/hub";
    for (const std::string model : {adapters::kQwen3CoderModel, adapters::kDevstralModel}) {
      auto release = deviceagent::approvedRelease(model);
      if (!release.ok()) std::abort();
      const std::string rel = "/" + release->Repository + "/resolve/" + release->Revision + "/" +
                              release->Manifest.Files.at(0).Path;
      auto bytes = base::ReadFile(root + rel);
      if (!bytes.ok()) std::abort();
      const std::string body = *bytes;
      sim.On("GET", RegexEscape(rel), [this, body](const testing_support::RecordedRequest& r) {
        size_t from = 0;
        testing_support::SimResponse res;
        if (const std::string range = r.Header("Range"); range.rfind("bytes=", 0) == 0) {
          from = std::stoul(range.substr(6));
          res.status = 206;
          res.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                               "/" + std::to_string(body.size())}};
        }
        const std::string part = body.substr(std::min(from, body.size()));
        res.content_length = static_cast<long long>(part.size());
        res.stream = [this, part](const testing_support::StreamWrite& write) {
          ++downloads_started;
          const size_t half = part.size() / 2;
          if (!write(part.data(), half)) return false;
          downloads.Wait();
          if (!write(part.data() + half, part.size() - half)) return false;
          std::function<void()> served;
          {
            std::lock_guard<std::mutex> l(mu_);
            served = on_model_served_;
          }
          if (served) served();
          return true;
        };
        return res;
      });
    }
  }

  void ServeDeviceAPI() {
    using testing_support::SimResponse;
    const auto signed_record = [this](const base::json::Value& plan, const std::string& state) {
      testing_support::SignOptions o;
      o.installation_state = state;
      auto text =
          base::json::Write(testing_support::SignConfiguration(testing_support::SignerOf(sim), kDevice, plan, o));
      return text.ok() ? *text : std::string();
    };
    sim.On("POST", testing_support::DevicePathRegex(kDevice, "/presence"), [this](const auto&) {
      std::lock_guard<std::mutex> l(mu_);
      return SimResponse::Json(202, R"({"configuration_public_key":")" + (presence_key_.empty() ? key : presence_key_) +
                                        R"("})");
    });
    sim.On("GET", testing_support::DevicePathRegex(kDevice, "/configuration"), [this, signed_record](const auto&) {
      std::lock_guard<std::mutex> l(mu_);
      if (!approved_) return SimResponse::Json(404, R"({"error":"no approved plan"})");
      return SimResponse::Json(200, signed_record(*approved_, approved_state_));
    });
    sim.On("GET", testing_support::DevicePathRegex(kDevice, "/installation"), [this, signed_record](const auto&) {
      if (installation_status_ != 200) return SimResponse::Json(installation_status_.load(), "{}");
      std::lock_guard<std::mutex> l(mu_);
      if (!pending_) return SimResponse::Status(204);
      return SimResponse::Json(200, signed_record(*pending_, ""));
    });
    sim.On("POST", testing_support::DevicePathRegex(kDevice, "/installation"),
           [this](const auto&) { return SimResponse::Json(report_status_.load(), "{}"); });
    sim.On("POST", testing_support::DevicePathRegex(kDevice, "/reconciliation"), [this](const auto&) {
      return SimResponse::Json(reconciliation_status_.load(), R"({"reconciled":1})");
    });
  }

  ScratchDir home_{"olv-agent"};
  ScopedEnv env_;
  mutable std::mutex mu_;
  std::optional<base::json::Value> pending_, approved_;
  std::string approved_state_, presence_key_;
  std::function<void()> on_model_served_;
  std::atomic<int> report_status_{200}, installation_status_{200}, reconciliation_status_{200};

 public:
  // Last, so it goes first: no handler runs once the state above is gone.
  testing_support::ServiceSim sim;
};

}  // namespace testing_support
