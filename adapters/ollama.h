#pragma once
// Adapter for an Ollama server on the loopback interface: finds the program,
// starts its server when none answers, pulls the approved model and proves
// its identity by the digest Ollama lists.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapters/runtime.h"
#include "base/json.h"

namespace adapters {

// A plain value without state between calls.
class Ollama : public RuntimeAdapter {
 public:
  std::string LoopbackURL;  // empty: "http://" + OllamaLoopbackAddress()
  std::string Binary;       // program on PATH to find and start; empty: "ollama"
  std::function<void(const std::string&)> Progress;  // may be empty: lines dropped

  bool Available() const override;
  std::string Endpoint() const override;
  bool Healthy(const base::HttpClient& client) const override;
  base::Result<std::string> ModelDigest(const base::HttpClient& client, const std::string& model) const override;
  std::string Name() const override { return "ollama"; }
  base::Error Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                      const std::string& digest) override;

  // Makes the endpoint serve the approved model, starting the server and
  // pulling the model when needed.
  base::Error EnsureModel(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                          const std::string& digest) const;

 private:
  std::string binary() const { return Binary.empty() ? "ollama" : Binary; }
  bool healthy(const base::ContextPtr& ctx, const base::HttpClient& client) const;
  base::Result<std::string> modelDigest(const base::ContextPtr& ctx, const base::HttpClient& client,
                                        const std::string& model) const;
  base::Error startServer(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& program) const;
  base::Error pull(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model) const;
  void progress(const std::string& line) const;
};

// Where a started "ollama serve" listens, and so the default endpoint:
// Ollama's fixed "127.0.0.1:11434". Test builds take another port from
// OLVENRAY_TEST_OLLAMA_PORT, so tests that start a server never meet one
// that already runs on the machine.
std::string OllamaLoopbackAddress();

// The environment of a started "ollama serve": ours without OLLAMA_HOST and
// without the relay's secret, then "OLLAMA_HOST=" OllamaLoopbackAddress().
std::vector<std::string> LoopbackOllamaEnvironment();

// Turns a pull answer's stream of JSON records into progress lines. Feed it
// the body in pieces, then call Finish at the end of the stream.
class PullProgressReader {
 public:
  explicit PullProgressReader(std::function<void(const std::string&)> report) : report_(std::move(report)) {}
  // An error ends the pull; later calls return it again.
  base::Error Feed(const char* data, size_t len);
  base::Error Finish();
  base::Error error() const { return err_; }

  // One record may not exceed this many bytes.
  static constexpr size_t kMaxRecord = 1u << 20;

 private:
  base::Error Record(const base::json::Value& v);

  std::function<void(const std::string&)> report_;
  base::json::FirstValue value_{kMaxRecord};
  int64_t last_percent_ = -1;
  base::Error err_;
};

}  // namespace adapters
