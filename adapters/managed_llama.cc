/*
 * Runs the managed llama.cpp runtime by driving the ManagedVLLM supervisor it holds. Prepare
 * checks the platform and the model's limits, then installs and verifies the pinned build. It lets
 * the supervisor fetch and verify the model and choose a port, then rechecks memory, template and
 * platform. Finally it builds the llama-server command and has the supervisor start it under the
 * guardian and wait for health. PrepareArtifacts only fetches, and Budget counts a request against
 * the model Prepare started.
 */
#include "adapters/managed_llama.h"

#include <cstdlib>

#include "adapters/budget.h"
#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "adapters/model_fetch.h"
#include "base/files.h"

namespace adapters {

namespace {

base::Error Msg(const char* text) { return base::NewError(text); }

// CPUOnly cannot pass without a check set; with no check and CPUOnly false, any platform passes.
base::Error CheckPlatformOf(const ManagedLlamaCPP& rt) {
  if (rt.CPUOnly && !rt.CheckPlatform) return Msg("Intel platform validation required");
  if (rt.CheckPlatform) return rt.CheckPlatform();
  return nullptr;
}

}  // namespace

bool ManagedLlamaCPP::Available() const {
  // Available when the release pin is present and VerifyLlamaRuntime reports nothing wrong at
  // RuntimeRoot.
  return LlamaReleasePinned() && !VerifyLlamaRuntime(RuntimeRoot);
}

base::Error ManagedLlamaCPP::Prepare(const base::ContextPtr& ctx, const base::HttpClient& client,
                                     const std::string& model, const std::string& digest) {
  ManagedVLLM& sup = Supervisor;
  if (auto e = CheckPlatformOf(*this)) return e;
  // Used here only as a gate: a model or context it cannot size is refused before anything is
  // installed or downloaded.
  auto required = LlamaModelMemoryRequired(model, sup.ContextLimit);
  if (!required.ok()) return required.error();
  auto gguf = llamaModelFile(model);
  if (!gguf.ok()) return gguf.error();
  // Refused when QualifiedLimits is set, or unless the manifest lists exactly one file whose path
  // is this model's GGUF name.
  if (sup.QualifiedLimits || sup.Manifest.Files.size() != 1 || sup.Manifest.Files[0].Path != *gguf) {
    return Msg("unqualified llama.cpp model or limits");
  }
  // Checked before installing, because RequireGuardian, set below, makes startOwnedProcess demand
  // the same three fields.
  if (sup.OwnerRecordPath.empty() || sup.OwnerDevice.empty() || sup.OwnerPlan.empty()) {
    return Msg("durable runtime ownership required");
  }
  if (auto e = EnsureLlamaRuntime(ctx, RuntimeRoot)) return e;
  // Before the model directory is verified, so a legacy template copy
  // inside it is gone by then.
  if (auto t = llamaTemplateForContext(sup.Root, model, sup.ContextLimit); !t.ok()) return t.error();
  auto port = sup.prepareModel(ctx, model, digest);
  if (!port.ok()) return port.error();
  // Recorded once the files are verified and the port chosen, so a later failure still leaves
  // Budget's target naming this model.
  preparedModel_ = model;
  if (auto e = VerifyLlamaRuntime(RuntimeRoot)) return e;
  // After the download and verification: a Mac short of memory keeps them.
  auto again = LlamaModelMemoryRequired(model, sup.ContextLimit);
  // A missing MemoryBudget counts as no memory. Example: 24 GiB required with 16 GiB available
  // gives ErrInsufficientMemory.
  if (!again.ok() || !MemoryBudget || MemoryBudget() < *again) return ErrInsufficientMemory;
  auto tmpl = llamaTemplateForContext(sup.Root, model, sup.ContextLimit);
  if (!tmpl.ok()) return tmpl.error();
  if (CheckPlatform) {
    if (auto e = CheckPlatform()) return e;
  }
  sup.RequireGuardian = true;
  base::ProcessSpec cmd =
      llamaCommand(base::JoinPath(RuntimeRoot, "llama-server"), sup.Root, model, *port, sup.ContextLimit);
  // Rewrites the value after each -ngl, turning llamaCommand's 99 into 0; the i + 1 bound keeps
  // the value's index in range.
  if (CPUOnly) {
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i) {
      if (cmd.args[i] == "-ngl") cmd.args[i + 1] = "0";
    }
  }
  // An empty template path means no template flag is passed.
  if (!tmpl->empty()) cmd.args.insert(cmd.args.end(), {"--chat-template-file", *tmpl});
  cmd.env = llamaEnvironment();
  sup.setProcess(std::move(cmd), ctx);
  return sup.startVerifiedProcess(ctx, client);
}

base::Error ManagedLlamaCPP::PrepareArtifacts(const base::ContextPtr& ctx, const std::string& model,
                                              const std::string& digest) {
  const ManagedVLLM& sup = Supervisor;
  if (auto e = CheckPlatformOf(*this)) return e;
  if (auto t = llamaTemplateForContext(sup.Root, model, sup.ContextLimit); !t.ok()) return t.error();
  return FetchModel(ctx, sup.Root, sup.Source, sup.Manifest, digest);
}

base::Result<BudgetResult> ManagedLlamaCPP::Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                                   const std::string& body, const std::string& policy) {
  // QualifiedOutput stays empty; only the vLLM budget path fills it.
  const BudgetTarget target{Endpoint(), preparedModel_, Supervisor.ContextLimit, std::nullopt};
  return BudgetLlamaRequest(ctx, client, Supervisor.healthy(ctx, client), target, body, policy);
}

std::vector<std::string> llamaEnvironment() {
  const char* home = std::getenv("HOME");
  return {std::string("HOME=") + (home ? home : ""), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
}

base::ProcessSpec llamaCommand(const std::string& program, const std::string& dir, const std::string& model,
                               int port, int64_t context) {
  // Devstral gets temperature 0.15 instead of 0.7 and, below, six cache arguments.
  const bool devstral = model == kDevstralModel;
  // An unapproved model never gets here: Prepare has refused it already.
  auto file = llamaModelFile(model);
  base::ProcessSpec cmd;
  cmd.path = program;
  // If the file lookup fails, -m receives dir joined with an empty name.
  cmd.args = {"-m", base::JoinPath(dir, file.ok() ? *file : std::string()),
              "--alias", model,
              "--host", "127.0.0.1",
              "--port", std::to_string(port),
              "-c", std::to_string(context),
              "-np", "1",
              "-ngl", "99",
              "--jinja",
              "--fit", "off",
              "--no-webui",
              "--no-context-shift",
              "--temp", devstral ? "0.15" : "0.7",
              "--top-p", "0.8",
              "--top-k", "20",
              "--repeat-penalty", "1.05"};
  if (devstral) {
    cmd.args.insert(cmd.args.end(), {"--cache-ram", "0", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  }
  return cmd;
}

}  // namespace adapters
