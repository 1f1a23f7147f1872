/*
 * Checks a managed llama.cpp plan against the compiled model-release data and, when every check
 * passes, builds the ManagedLlamaCPP runtime it describes. approvedReleaseFrom picks the release
 * for one approved identity. validateLlamaPlatform admits either a plain darwin/arm64 plan or one
 * exact darwin/amd64 CPU profile. managedLlamaRuntimeFrom then requires the plan's manifest
 * digest, identity digest and revision to match the release, an integral context accepted by the
 * model memory check, and the qualified runtime envelope. Paths sit under the agent data
 * directory, and the memory budget is measured again on each call through llamaAvailableBudget.
 */
#include "device-agent/llama_plan.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "adapters/managed_llama.h"
#include "adapters/model_fetch.h"
#include "agent/capability.h"
#include "agent/probe.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "device-agent/plan_values.h"
#include "platform/probes/tool_paths.h"
#include "product/product.h"

namespace deviceagent {
namespace {

base::Error Msg(const char* text) { return base::NewError(text); }

// Only the two compiled identity constants pass; any other runtime_model is refused before release
// data is read.
bool IsApprovedIdentity(std::string_view identity) {
  return identity == adapters::kQwen3CoderModel || identity == adapters::kDevstralModel;
}

// The number at key equals want exactly.
bool NumberIs(const base::json::Value& obj, std::string_view key, double want) {
  // The comparison is an exact double equality, so 1.0 matches max_concurrency 1 but 1.5 does not.
  auto n = planNumber(obj, key);
  return n && *n == want;
}

// The pinned SHA-256 of the macOS x86_64 runtime archive; "" when this build
// pins none (then no Intel plan can match it).
std::string PinnedIntelArchive() {
  // A failed distribution lookup leaves no pin, and then every Intel plan is refused.
  auto dist = adapters::llamaDistributionFor("darwin", "amd64");
  return dist.ok() ? dist->ArchiveSHA256 : std::string();
}

std::optional<agent::Capacity> MeasuredCapacity() {
  auto facts = agent::CapacityFacts(adapters::kLlamaBuild);
#ifdef OLVENRAY_TEST_HOOKS
  // Test builds only. A positive integer in the variable replaces both installed and available
  // memory and recomputes the host reserve from it. An unset, empty, non-numeric or non-positive
  // value leaves the measured facts unchanged.
  if (const char* text = std::getenv(kTestMemoryVariable); facts && text && *text) {
    if (auto bytes = base::ParseInt64(text); bytes && *bytes > 0) {
      facts->InstalledMemoryBytes = *bytes;
      facts->AvailableMemoryBytes = *bytes;
      facts->HostReserveBytes = agent::hostReserveBytes(*bytes);
    }
  }
#endif
  return facts;
}

}  // namespace

base::Result<approvedModelRelease> approvedReleaseFrom(std::string_view data, std::string_view identity) {
  if (!IsApprovedIdentity(identity)) return Msg("unapproved llama.cpp model identity");
  const auto invalid = [] { return Msg("invalid compiled llama.cpp model release"); };
  auto doc = base::json::ParseExact(data);
  if (!doc.ok()) return invalid();
  const base::json::Value* releases = planObject(*doc, "releases");
  const base::json::Value* release = releases ? planObject(*releases, identity) : nullptr;
  // An approved identity with no entry in the data is reported as unapproved, the same as an
  // unknown one.
  if (release == nullptr) return Msg("unapproved llama.cpp model identity");
  approvedModelRelease out;
  if (!base::json::GetString(*release, "digest", out.Digest) ||
      !base::json::GetString(*release, "repository", out.Repository) ||
      !base::json::GetString(*release, "revision", out.Revision)) {
    return invalid();
  }
  const base::json::Value* manifest = planObject(*release, "manifest");
  if (manifest == nullptr) return invalid();
  auto decoded = adapters::DecodeModelManifest(*manifest);
  // The manifest must decode and name exactly one file; zero files or several files reject the
  // release.
  if (!decoded.ok() || decoded->Files.size() != 1) return invalid();
  out.Manifest = std::move(*decoded);
  return out;
}

base::Result<approvedModelRelease> approvedRelease(std::string_view identity) {
  return approvedReleaseFrom(modelReleaseData(), identity);
}

std::string modelHubDownloadBase() { return std::string("https://") + adapters::ModelHubHost() + "/"; }

base::Error validateLlamaPlatform(const base::json::Value& plan, const std::string& operating_system,
                                  const std::string& architecture) {
  // A darwin/arm64 plan passes only when it carries neither Intel member. If it names an Intel
  // profile or archive, it falls through and is refused, because it is not amd64.
  if (operating_system == "darwin" && architecture == "arm64" && planValue(plan, "intel_cpu_evaluation") == nullptr &&
      planValue(plan, "runtime_archive_sha256") == nullptr) {
    return nullptr;
  }
  const std::string pinned = PinnedIntelArchive();
  const base::json::Value* identity = planObject(plan, "model_identity");
  // Every condition must hold together: amd64, the Intel evaluation profile, a pin of 64 lowercase
  // hex digits equal to the plan's archive hash, the one identity constant allowed here, the Intel
  // context, and concurrency 1.
  const bool intel_plan = operating_system == "darwin" && architecture == "amd64" &&
                          planString(plan, "intel_cpu_evaluation") == kIntelEvaluationProfile &&
                          base::IsLowerHex(pinned, 64) && planString(plan, "runtime_archive_sha256") == pinned &&
                          identity != nullptr && planString(*identity, "runtime_model") == adapters::kDevstralModel &&
                          NumberIs(plan, "context_limit", static_cast<double>(kIntelContext)) &&
                          NumberIs(plan, "max_concurrency", 1);
  if (intel_plan) return nullptr;
  return Msg("this device requires its own approved architecture-specific runtime plan");
}

int64_t llamaBudgetFrom(const std::optional<agent::Capacity>& facts) {
  // Missing facts, or any pressure other than "normal", give a budget of 0.
  if (!facts || facts->MemoryPressure != "normal") return 0;
  const int64_t installed = facts->InstalledMemoryBytes;
  const int64_t available = facts->AvailableMemoryBytes;
  const int64_t reserve = facts->HostReserveBytes;
  if (reserve >= installed || available <= 0) return 0;
  // The budget is the smaller of available memory and installed minus reserve. Installed 16,
  // reserve 4 and available 10 give 10, while available 14 gives 12.
  return std::min(available, installed - reserve);
}

int64_t llamaAvailableBudget() { return llamaBudgetFrom(MeasuredCapacity()); }

base::Result<preparedRuntime> managedLlamaRuntime(const agent::Configuration& config) {
  return managedLlamaRuntimeFor(config, adapters::nativeArchitecture());
}

base::Result<preparedRuntime> managedLlamaRuntimeFor(const agent::Configuration& config,
                                                     const std::string& architecture) {
  return managedLlamaRuntimeFrom(config, architecture, modelReleaseData());
}

base::Result<preparedRuntime> managedLlamaRuntimeFrom(const agent::Configuration& config,
                                                      const std::string& architecture, std::string_view release_data) {
  const base::json::Value& plan = config.Plan;
  // The operating system is fixed to darwin, so only architecture changes the platform check.
  if (base::Error err = validateLlamaPlatform(plan, "darwin", architecture)) return err;

  const base::json::Value* identity = planObject(plan, "model_identity");
  if (identity == nullptr) return Msg("missing llama.cpp model identity");
  const std::string model = planString(*identity, "runtime_model");
  if (!IsApprovedIdentity(model)) return Msg("unapproved llama.cpp model identity");
  auto release = approvedReleaseFrom(release_data, model);
  if (!release.ok()) return release.error();

  adapters::ModelManifest manifest;
  // The plan's manifest is optional; when it is absent or null, the default-constructed manifest's
  // digest is compared instead.
  if (auto it = identity->find("manifest"); it != identity->end() && !it->is_null()) {
    auto decoded = adapters::DecodeModelManifest(*it);
    if (!decoded.ok()) return Msg("invalid llama.cpp model manifest");
    manifest = std::move(*decoded);
  }

  // Three digests must agree: the one computed from the manifest, the release's, and the
  // identity's stated one. The revision must match the release as well.
  auto digest = manifest.Digest();
  if (!digest.ok() || *digest != release->Digest || planString(*identity, "digest") != *digest ||
      planString(*identity, "revision") != release->Revision) {
    return Msg("llama.cpp identity differs from approved release");
  }

  auto context_value = planNumber(plan, "context_limit");
  // A missing context_limit, or one for which integralNumber yields nothing, is rejected.
  std::optional<int64_t> context = context_value ? integralNumber(*context_value) : std::nullopt;
  if (!context) return Msg("invalid llama.cpp context");
  // Only a failure of the memory check matters here; the amount it requires is not compared with
  // the budget at this point.
  if (auto need = adapters::LlamaModelMemoryRequired(model, *context); !need.ok()) return need.error();

  // The runtime version must equal kLlamaBuild, concurrency must be exactly 1, and any
  // qualified_profile member is refused.
  if (planString(plan, "runtime_version") != adapters::kLlamaBuild || !NumberIs(plan, "max_concurrency", 1) ||
      planValue(plan, "qualified_profile") != nullptr) {
    return Msg("unqualified llama.cpp runtime envelope");
  }

  auto base_dir = product::AgentDataDir();
  if (!base_dir.ok()) return base_dir.error();

  auto rt = std::make_shared<adapters::ManagedLlamaCPP>();
  rt->Supervisor.OwnerRecordPath = base::JoinPath(*base_dir, "runtime-owner.json");
  rt->Supervisor.OwnerDevice = config.DeviceID;
  rt->Supervisor.OwnerPlan = config.PlanHash;
  // Model files live under models/ with the digest's "sha256:" prefix cut off, so "sha256:ab12"
  // gives models/ab12.
  rt->Supervisor.Root =
      base::JoinPath(base::JoinPath(*base_dir, "models"), digest->substr(std::string_view("sha256:").size()));
  rt->Supervisor.Source = modelHubDownloadBase() + release->Repository + "/resolve/" + release->Revision;
  rt->Supervisor.Manifest = std::move(manifest);
  rt->Supervisor.ContextLimit = *context;
  rt->RuntimeRoot =
      base::JoinPath(base::JoinPath(*base_dir, adapters::llamaRuntimeDirName(architecture)), adapters::kLlamaBuild);
  // The function itself is stored, so memory is measured each time the runtime asks, not once
  // here.
  rt->MemoryBudget = llamaAvailableBudget;
  // amd64 runs CPU-only and gets the Intel prerequisite check; arm64 gets neither.
  rt->CPUOnly = architecture == "amd64";
  if (architecture == "amd64") rt->CheckPlatform = agent::IntelRuntimePrerequisites;
  return preparedRuntime{rt, model, *digest};
}

}  // namespace deviceagent
