#pragma once
// The managed llama-server runtime: installs the pinned llama.cpp build and
// the approved model, checks platform and memory, and runs llama-server on
// a free loopback port under the guardian. It contains the supervisor of
// that process, which answers Endpoint, Healthy, ModelDigest, Stop and the
// instance ids for it.
#include <cstdint>
#include <functional>
#include <string>

#include "adapters/managed_vllm.h"
#include "base/process.h"

namespace adapters {

class ManagedLlamaCPP : public RuntimeAdapter,
                        public RequestBudgeter,
                        public RuntimeStopper,
                        public InstanceIdentifier,
                        public OwnedInstanceIdentifier,
                        public RuntimeDiagnostics,
                        public ArtifactStager,
                        public ModelStore {
 public:
  // The supervisor of llama-server: the model files (Root, Source, Manifest),
  // the approved context (ContextLimit), the ownership record and the
  // guardian's launch are set on it.
  ManagedVLLM Supervisor;
  // Directory of the installed llama.cpp build; "llama-server" in it is run.
  std::string RuntimeRoot;
  // Bytes of memory the runtime may use now; absent means none.
  std::function<int64_t()> MemoryBudget;
  // Run without GPU offload (the Intel build).
  bool CPUOnly = false;
  // Must pass before and after preparation; required when CPUOnly.
  std::function<base::Error()> CheckPlatform;

  // The pinned build is installed at RuntimeRoot and intact.
  bool Available() const override;
  std::string Endpoint() const override { return Supervisor.Endpoint(); }
  bool Healthy(const base::HttpClient& client) const override { return Supervisor.Healthy(client); }
  base::Result<std::string> ModelDigest(const base::HttpClient& client, const std::string& model) const override {
    return Supervisor.ModelDigest(client, model);
  }
  std::string Name() const override { return "llamacpp"; }
  // Installs what is missing, verifies everything and starts llama-server;
  // no error means it answered its readiness check.
  base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                      const std::string& digest) override;
  // Download-only preparation of a pending installation: the template and
  // the model files; installs no runtime and starts nothing.
  base::Error PrepareArtifacts(const base::ContextPtr& ctx, const std::string& model,
                               const std::string& digest) override;
  // The llama.cpp budget rule, counted by the running llama-server itself;
  // refused unless the runtime is Healthy.
  base::Result<BudgetResult> Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                    const std::string& body, const std::string& policy) override;
  base::Error Stop() override { return Supervisor.Stop(); }
  std::string InstanceID() const override { return Supervisor.InstanceID(); }
  std::string OwnedInstanceID() const override { return Supervisor.OwnedInstanceID(); }
  void SetDiagnosticPaths(const std::string& exit_report, const std::string& owner_record) override {
    Supervisor.SetDiagnosticPaths(exit_report, owner_record);
  }
  std::string ModelRoot() const override { return Supervisor.ModelRoot(); }
  const ModelManifest& ModelFiles() const override { return Supervisor.ModelFiles(); }

 private:
  std::string preparedModel_;  // the model Prepare started the runtime for
};

// llama-server's command for a model: program, the 27 arguments (plus the
// six cache arguments for Devstral) and no environment of its own yet.
base::ProcessSpec llamaCommand(const std::string& program, const std::string& dir, const std::string& model,
                               int port, int64_t context);

// The runtime's whole environment: HOME as the agent has it (empty when
// unset) and a fixed system PATH.
std::vector<std::string> llamaEnvironment();

}  // namespace adapters
