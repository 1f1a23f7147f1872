#pragma once
// The supervisor of one verified model runtime process serving HTTP on the
// loopback interface: it verifies the approved model files and notes the
// identity of each, picks a free loopback port, starts the runtime in a
// process group of its own (under the guardian whenever ownership is
// required) with a fresh instance id, waits for it to become healthy, proves
// on every health check that the listener on the port is its own runtime,
// notices any change to the verified files, stops the runtime only with
// proof of its end, and reports the exit of the process it waits for.
//
// Used alone it is the runtime "vllm", which this package cannot install;
// the managed llama.cpp runtime contains one and drives its steps:
// prepareModel, setProcess (the runtime's command, with the port), then
// startVerifiedProcess.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adapters/guardian.h"
#include "adapters/model_manifest.h"
#include "adapters/runtime.h"
#include "base/process.h"
#include "base/tasks.h"

namespace adapters {

// Qualified limits. Only their presence matters to the supervisor: present,
// the run is guarded and InstanceID reports the instance id.
struct HostLimits {
  int64_t Context = 0;
  int64_t Output = 0;
  int64_t Concurrent = 0;
  std::string ToolParser;
};

// Always "vLLM installation is unavailable in this llama.cpp-only Agent
// package".
base::Error EnsureMacRuntime(const base::ContextPtr& ctx, const std::string& python);

// 32 bytes of the cryptographic random source as 64 lowercase hex digits.
base::Result<std::string> runtimeInstanceID();

// Writes the exit log line and, when report_path is set, the exit report
// {"exit_code","received_at","signal"} (best effort, nothing flushed).
// exit_code is -1 when a signal ended the process; nullopt: no exit state.
struct ExitState {
  int exit_code = 0;
  int signal = 0;
};
void logManagedExit(const std::optional<ExitState>& state, const std::string& report_path);

// The listener check of every health check: `lsof` shows process `pid`
// listening on 127.0.0.1 at the port of `endpoint` ("http://127.0.0.1:port").
bool ListensOn(const base::ContextPtr& ctx, int64_t pid, const std::string& endpoint);

class ManagedVLLM : public RuntimeAdapter,
                    public RequestBudgeter,
                    public RuntimeStopper,
                    public InstanceIdentifier,
                    public OwnedInstanceIdentifier,
                    public RuntimeDiagnostics,
                    public ArtifactStager,
                    public ModelStore {
 public:
  ManagedVLLM();
  // Tears down a runtime still running (closing the guardian's lifetime pipe
  // or killing the unguarded group) and waits for the end of the process it
  // waits for.
  ~ManagedVLLM() override;
  ManagedVLLM(const ManagedVLLM&) = delete;
  ManagedVLLM& operator=(const ManagedVLLM&) = delete;

  bool RequireGuardian = false;    // start the runtime under a guardian
  std::string ExitReportPath;      // empty: no exit report
  std::string OwnerRecordPath;     // the ownership record's path
  std::string OwnerDevice;         // device id put into the record
  std::string OwnerPlan;           // plan hash put into the record
  std::string Python;              // interpreter of a vLLM installation
  std::string Root;                // directory of the model files
  std::string Source;              // model hub folder; empty: files already in Root
  ModelManifest Manifest;          // the approved model files
  int64_t ContextLimit = 0;        // the approved context in tokens
  std::optional<HostLimits> QualifiedLimits;

  // How the guardian is started, and the readiness limit; tests change them.
  GuardianLaunch guardianLaunch;
  std::chrono::milliseconds readinessLimit{std::chrono::seconds(300)};

  bool Available() const override { return false; }
  std::string Endpoint() const override { return endpoint_; }
  // Alive, the listener on the port is the runtime's own, GET /health
  // answers exactly 200, and still alive.
  bool Healthy(const base::HttpClient& client) const override;
  // The approved digest while the runtime runs and every verified file is
  // unchanged; a changed file stops the runtime. The client is not used.
  base::Result<std::string> ModelDigest(const base::HttpClient& client, const std::string& model) const override;
  std::string Name() const override { return "vllm"; }
  base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                      const std::string& digest) override;

  // The vLLM budget rule against this runtime, refused unless it is Healthy.
  base::Result<BudgetResult> Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                    const std::string& body, const std::string& policy) override;
  // No error only with proof that the runtime has ended.
  base::Error Stop() override;
  std::string InstanceID() const override;
  std::string OwnedInstanceID() const override { return instance_; }
  void SetDiagnosticPaths(const std::string& exit_report, const std::string& owner_record) override {
    ExitReportPath = exit_report;
    OwnerRecordPath = owner_record;
  }
  // Fetches the model files from Source into Root and verifies them.
  base::Error PrepareArtifacts(const base::ContextPtr& ctx, const std::string& model,
                               const std::string& digest) override;
  std::string ModelRoot() const override { return Root; }
  const ModelManifest& ModelFiles() const override { return Manifest; }

  // Downloads (when Source is set) and verifies the model files, notes their
  // identities, picks a free loopback port and returns it.
  base::Result<int> prepareModel(const base::ContextPtr& ctx, const std::string& model, const std::string& digest);
  // The runtime's command, bound to ctx: its end kills an unguarded
  // runtime's process group (a guarded one answers to its guardian only).
  void setProcess(base::ProcessSpec command, base::ContextPtr bound);
  // Starts the runtime with a new instance id and waits until it is healthy.
  base::Error startVerifiedProcess(const base::ContextPtr& ctx, const base::HttpClient& client);
  // Healthy, its calls (the listener check and GET /health) bound to ctx.
  bool healthy(const base::ContextPtr& ctx, const base::HttpClient& client) const;

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
  };
  // What the waiter shares with the supervisor; it may outlive the record.
  struct Run;

  base::Error startOwnedProcess();
  bool alive() const;
  bool ownsListener(const base::ContextPtr& ctx) const;
  void startWaiter(std::shared_ptr<base::Process> process, bool guarded);
  bool waitExited(std::chrono::milliseconds limit) const;
  void closeGuardianLife() const;
  base::Error stop() const;

  std::string endpoint_, model_, digest_;
  std::map<std::string, FileIdentity> files_;
  base::ProcessSpec process_;
  base::ContextPtr processContext_;
  std::string instance_;
  // A guardian was started (also one whose start was refused): Stop proves
  // its end from the record.
  bool guarded_ = false;
  mutable std::atomic<int> guardianLife_{-1};
  int64_t runtimePID_ = 0;
  pid_t processPID_ = 0;  // the process waited for
  std::shared_ptr<Run> run_;
  // Destroyed first: it joins the waiter, whose process has been told to end.
  std::unique_ptr<base::TaskGroup> waiter_;
};

}  // namespace adapters
