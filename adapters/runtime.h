#pragma once
// The interface every model runtime offers the device agent, the optional
// operations a runtime may add, and the errors callers recognise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adapters/model_manifest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace adapters {

// A model runtime. The HTTP client is always the caller's; an adapter sets
// no time-out of its own on it. Operations keep this order.
class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;
  // The runtime can be used on this Mac (program present or installable,
  // endpoint on the loopback interface). Sends no request.
  virtual bool Available() const = 0;
  // Base URL of the runtime's HTTP API, without a trailing "/".
  virtual std::string Endpoint() const = 0;
  // The runtime answers its health check now.
  virtual bool Healthy(const base::HttpClient& client) const = 0;
  // "sha256:" + 64 lowercase hex digits of the model files served, or an
  // error when that cannot be proved.
  virtual base::Result<std::string> ModelDigest(const base::HttpClient& client, const std::string& model) const = 0;
  // Registry name: "llamacpp", "ollama" or "vllm".
  virtual std::string Name() const = 0;
  // Makes the runtime ready to serve exactly the approved model; no error
  // means ready.
  virtual base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                              const std::string& digest) = 0;
};

// Optional operations. Each is its own interface, found with Find<T> on the
// adapter; a missing one is a fact about the runtime, not an error.

struct BudgetResult {
  std::string body;                       // request body to forward (raw JSON)
  std::map<std::string, int64_t> limits;  // the figures granted
};

// Counts a chat-completions request against the runtime's context and output
// limits. A refusal is a BudgetError.
class RequestBudgeter {
 public:
  virtual ~RequestBudgeter() = default;
  virtual base::Result<BudgetResult> Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                            const std::string& body, const std::string& policy) = 0;
};

// Stops the runtime process the adapter started; no error only with proof
// that it has ended.
class RuntimeStopper {
 public:
  virtual ~RuntimeStopper() = default;
  virtual base::Error Stop() = 0;
};

// The instance id (64 lowercase hex digits) that fences qualified requests,
// or "" when the runtime offers no fence.
class InstanceIdentifier {
 public:
  virtual ~InstanceIdentifier() = default;
  virtual std::string InstanceID() const = 0;
};

// The instance id of the runtime process the adapter owns, fence or not
// ("" before a process was started).
class OwnedInstanceIdentifier {
 public:
  virtual ~OwnedInstanceIdentifier() = default;
  virtual std::string OwnedInstanceID() const = 0;
};

// Where a managed runtime keeps its diagnostics: the exit report (empty:
// none) and the ownership record.
class RuntimeDiagnostics {
 public:
  virtual ~RuntimeDiagnostics() = default;
  virtual void SetDiagnosticPaths(const std::string& exit_report, const std::string& owner_record) = 0;
};

// Downloads and verifies what a pending installation needs, beside a
// serving runtime; installs no runtime and starts nothing.
class ArtifactStager {
 public:
  virtual ~ArtifactStager() = default;
  virtual base::Error PrepareArtifacts(const base::ContextPtr& ctx, const std::string& model,
                                       const std::string& digest) = 0;
};

// The folder of the verified model files and their manifest.
class ModelStore {
 public:
  virtual ~ModelStore() = default;
  virtual std::string ModelRoot() const = 0;
  virtual const ModelManifest& ModelFiles() const = 0;
};

// The optional operation T of an adapter, or nullptr when it has none.
template <class T>
T* Find(RuntimeAdapter* adapter) {
  return dynamic_cast<T*>(adapter);
}
template <class T>
const T* Find(const RuntimeAdapter* adapter) {
  return dynamic_cast<const T*>(adapter);
}

// A budget refusal. Its text is the code itself.
class BudgetError : public base::ErrorValue {
 public:
  BudgetError(std::string code, std::optional<std::map<std::string, int64_t>> limits = std::nullopt)
      : base::ErrorValue(code, nullptr), Code(std::move(code)), Limits(std::move(limits)) {}
  const std::string Code;
  // Only "context_budget_exceeded" and "request_budget_exceeded" carry them.
  const std::optional<std::map<std::string, int64_t>> Limits;
};
base::Error NewBudgetError(std::string code, std::optional<std::map<std::string, int64_t>> limits = std::nullopt);
// The BudgetError in err's chain, or nullptr.
const BudgetError* AsBudgetError(const base::Error& err);

// The managed llama.cpp model does not fit the memory budget; recognised by
// identity.
extern const base::Error ErrInsufficientMemory;

// What a factory gets.
struct RuntimeOptions {
  // Base URL of an already-running server; empty means the default.
  std::string LoopbackURL;
  // Human-readable progress lines during preparation; may be empty.
  std::function<void(const std::string&)> Progress;
};

using RuntimeFactory = std::function<std::shared_ptr<RuntimeAdapter>(const RuntimeOptions&)>;

// True when url begins, byte for byte, with "http://127.0.0.1:",
// "http://localhost:" or "http://[::1]:" and its parsed host really is that
// loopback host (no userinfo).
bool IsLoopback(const std::string& url);

}  // namespace adapters
