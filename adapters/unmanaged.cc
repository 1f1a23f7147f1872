/*
 * Adapters for llama.cpp and vLLM servers that are already running; they report availability,
 * health and model presence, but preparation never succeeds. Every endpoint comes from
 * RuntimeEndpoint, so a configured URL and the defaults are normalised the same way. Health is a
 * GET of "/health". The model check reads "/v1/models" and turns every outcome into an error,
 * because a listed name is no digest. A mutex-guarded hook can replace the llama.cpp
 * installability check.
 */
#include "adapters/unmanaged.h"

#include <mutex>

#include "adapters/llama_install.h"
#include "adapters/runtime_internal.h"
#include "base/process.h"

namespace adapters {

const char* const kLlamaCPPDefaultURL = "http://127.0.0.1:8080";
const char* const kVLLMDefaultURL = "http://127.0.0.1:8000";

std::string RuntimeEndpoint(const std::string& url, const char* fallback) {
  std::string e = url.empty() ? std::string(fallback) : url;
  if (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

namespace {

// Guards installable_hook, which may be set while another thread is checking availability.
std::mutex hook_mu;
std::function<bool()> installable_hook;

// GET endpoint/v1/models; these servers publish names but never a digest,
// so every outcome is an error.
base::Error OpenAIModelsDigestError(const base::ContextPtr& ctx, const base::HttpClient& client,
                                    const std::string& endpoint, const std::string& model, const char* runtime) {
  auto list = internal::GetModelList(ctx, client, endpoint + "/v1/models");
  if (!list.ok()) return list.error();
  // The status is checked before the decoded body, so a 500 with a valid "{}" reports "returned
  // 500 Internal Server Error".
  if (list->status != 200) return base::NewError(std::string(runtime) + " models returned " + list->status_line);
  if (!list->decode_error.empty()) return base::NewError(list->decode_error);
  const base::json::Value& v = list->value;
  std::string bad = "invalid model list from " + std::string(runtime);
  // A JSON null body is accepted and leads to "not available". Any other non-object body counts as
  // invalid.
  if (!v.is_null() && !v.is_object()) return base::NewError(bad);
  if (v.is_object() && v.contains("data") && !v["data"].is_null()) {
    if (!v["data"].is_array()) return base::NewError(bad);
    for (const auto& entry : v["data"]) {
      // Null entries are skipped. Every other entry must be an object with a string "id", or the
      // whole list is invalid.
      if (entry.is_null()) continue;
      if (!entry.is_object()) return base::NewError(bad);
      std::string id;
      if (!base::json::GetString(entry, "id", id)) return base::NewError(bad);
      // A plain string equality, so "M1" and "m1:latest" do not match "m1". The first exact match
      // ends the scan with the "exposes model name" error.
      if (id == model) {
        return base::NewError(std::string(runtime) + " exposes model name " + base::Quote(model) +
                              " but not its immutable artifact digest");
      }
    }
  }
  return base::NewError("approved model " + base::Quote(model) + " is not available");
}

}  // namespace

bool LlamaInstallableHere() {
  {
    std::lock_guard<std::mutex> lock(hook_mu);
    // The hook runs while the lock is held, so it must not call SetLlamaRuntimeInstallable.
    if (installable_hook) return installable_hook();
  }
  return LlamaRuntimeInstallable();
}

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
void SetLlamaRuntimeInstallable(std::function<bool()> check) {
  std::lock_guard<std::mutex> lock(hook_mu);
  installable_hook = std::move(check);
}
}  // namespace testhooks
#endif

// llama.cpp

bool LlamaCPP::Available() const {
  // A build without the pinned release cannot run the managed runtime that
  // a "llamacpp" plan gets, whatever is installed on this Mac.
  if (!LlamaReleasePinned()) return false;
  // The program found on PATH, or failing that an installable build, satisfies the presence step.
  // The endpoint must also be loopback.
  std::string program = Binary.empty() ? "llama-server" : Binary;
  if (base::LookPath(program).empty() && !LlamaInstallableHere()) return false;
  return IsLoopback(Endpoint());
}

std::string LlamaCPP::Endpoint() const { return RuntimeEndpoint(LoopbackURL, kLlamaCPPDefaultURL); }

bool LlamaCPP::Healthy(const base::HttpClient& client) const {
  // The background context leaves only the client's own timeout to bound this probe.
  return internal::HealthCheck(base::Context::Background(), client, Endpoint() + "/health");
}

base::Result<std::string> LlamaCPP::ModelDigest(const base::HttpClient& client, const std::string& model) const {
  return OpenAIModelsDigestError(base::Context::Background(), client, Endpoint(), model, "llama.cpp");
}

base::Error LlamaCPP::Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                              const std::string& digest) {
  // An unavailable runtime is rejected before any request is sent.
  if (!Available()) return base::NewError("approved llama.cpp runtime is not installed or is not loopback-only");
  // Bound to the caller's context so a hung server cannot hold preparation.
  if (!internal::HealthCheck(ctx, client, Endpoint() + "/health")) {
    return base::NewError("approved llama.cpp runtime is not healthy");
  }
  // The prefix is joined with ": ", giving "cannot verify approved llama.cpp model: approved model
  // \"m1\" is not available".
  return base::WrapPrefix("cannot verify approved llama.cpp model",
                          OpenAIModelsDigestError(ctx, client, Endpoint(), model, "llama.cpp"));
}

// vLLM

std::string VLLM::Endpoint() const { return RuntimeEndpoint(LoopbackURL, kVLLMDefaultURL); }

bool VLLM::Healthy(const base::HttpClient& client) const {
  return internal::HealthCheck(base::Context::Background(), client, Endpoint() + "/health");
}

base::Result<std::string> VLLM::ModelDigest(const base::HttpClient& client, const std::string& model) const {
  return OpenAIModelsDigestError(base::Context::Background(), client, Endpoint(), model, "vLLM");
}

// Every argument is ignored and no request is made, because vLLM is never available here.
base::Error VLLM::Prepare(const base::ContextPtr&, const base::HttpClient&, const std::string&, const std::string&) {
  return base::NewError("approved vLLM runtime is not installed or is not loopback-only");
}

}  // namespace adapters
