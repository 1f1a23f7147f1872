#pragma once
// Adapters for a llama.cpp or vLLM server that already runs on the loopback
// interface. They serve discovery and health only: such a server cannot
// prove which model files it serves, so their preparation never succeeds.
#include <functional>
#include <string>

#include "adapters/runtime.h"

namespace adapters {

// Default endpoints of the registry's runtimes (Ollama's: OllamaLoopbackAddress).
extern const char* const kLlamaCPPDefaultURL;  // "http://127.0.0.1:8080"
extern const char* const kVLLMDefaultURL;      // "http://127.0.0.1:8000"

// url, or fallback when url is empty, with exactly one trailing "/" removed.
std::string RuntimeEndpoint(const std::string& url, const char* fallback);

// An already-running llama-server. A plain value without state.
class LlamaCPP : public RuntimeAdapter {
 public:
  std::string LoopbackURL;  // empty: kLlamaCPPDefaultURL
  std::string Binary;       // program on PATH; empty: "llama-server"

  bool Available() const override;
  std::string Endpoint() const override;
  bool Healthy(const base::HttpClient& client) const override;
  base::Result<std::string> ModelDigest(const base::HttpClient& client, const std::string& model) const override;
  std::string Name() const override { return "llamacpp"; }
  base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                      const std::string& digest) override;
};

// An already-running vLLM server; never available on a Mac.
class VLLM : public RuntimeAdapter {
 public:
  std::string LoopbackURL;  // empty: kVLLMDefaultURL
  std::string Binary;       // not used

  bool Available() const override { return false; }
  std::string Endpoint() const override;
  bool Healthy(const base::HttpClient& client) const override;
  base::Result<std::string> ModelDigest(const base::HttpClient& client, const std::string& model) const override;
  std::string Name() const override { return "vllm"; }
  base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                      const std::string& digest) override;
};

// Whether the pinned llama.cpp build can be installed on this Mac (the
// installer's check; bounded by its 2 s version query).
bool LlamaInstallableHere();

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
// Replaces the installability check; an empty function restores it.
void SetLlamaRuntimeInstallable(std::function<bool()> check);
}  // namespace testhooks
#endif

}  // namespace adapters
