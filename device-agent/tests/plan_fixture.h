#pragma once
// Approved llama.cpp plans as the service would send them for the model
// releases compiled into this build.
#include <cstdlib>
#include <string>

#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "agent/configuration.h"
#include "base/json.h"
#include "device-agent/llama_plan.h"

namespace deviceagent_test {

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

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace deviceagent_test
