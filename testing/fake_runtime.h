#pragma once
// Test doubles of local model runtimes: plain-HTTP servers on 127.0.0.1 with
// ephemeral ports whose every answer a test can script, including answers
// that misbehave (hang, slow, endless body, non-JSON).
//
// Port 11434 is Ollama's fixed port. A test that starts "ollama serve" (the
// fake `ollama` program of testing/fake-ollama binds OLLAMA_HOST, which the
// agent sets to adapters::OllamaLoopbackAddress()) first moves that address
// to a free port with OLVENRAY_TEST_OLLAMA_PORT, so it never meets a server
// of the machine's or of another test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace testing_support {

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  base::Headers headers;               // further headers (a redirect's Location)
  std::chrono::milliseconds delay{0};  // before the head is sent
  bool hang = false;                   // never answers (until the server stops)
  // Body sent in these pieces (chunked), chunk_delay before each; when set,
  // `body` is ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // After the head (and the chunks, if any) `endless_chunk` is sent again and
  // again until the client goes away.
  bool endless = false;
  std::string endless_chunk = " ";

  static FakeReply Json(int status, std::string body);
  static FakeReply Text(int status, std::string body);  // text/plain
  static FakeReply Status(int status);                  // empty body
  static FakeReply Hang();
  static FakeReply Slow(std::chrono::milliseconds delay, FakeReply reply);
  // Status, then `prefix`, then `chunk` forever.
  static FakeReply Endless(int status, std::string prefix, std::string chunk = " ");
};

struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  base::Headers headers;
  std::string Header(const std::string& name) const;  // "" when absent
};

// An HTTP server on 127.0.0.1 and an ephemeral port, running from
// construction to destruction. Unscripted requests get 404.
class LocalHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  LocalHttpServer();
  virtual ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"

  // Scripts method + exact path; a later call replaces an earlier one.
  void On(const std::string& method, const std::string& path, Handler handler);
  void On(const std::string& method, const std::string& path, FakeReply reply);

  std::vector<FakeRequest> Requests() const;
  size_t Count(const std::string& path) const;  // requests to this path

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A llama-server or vLLM server: GET /health (200) and GET /v1/models
// ({"object":"list","data":[{"id":...},...]}).
class FakeOpenAIServer : public LocalHttpServer {
 public:
  explicit FakeOpenAIServer(std::vector<std::string> model_ids = {});
};

// A llama-server as a request budget and the forwarding of requests see it,
// beside /health and /v1/models of FakeOpenAIServer:
// - GET /props: {"default_generation_settings":{"n_ctx":N},"total_slots":S}
// - POST /apply-template: {"prompt": Template(request)}
// - POST /tokenize: {"tokens":[...]} with CountTokens(content, add_special)
//   entries
// - POST /v1/chat/completions: the scripted answers (SetCompletion), by
//   default a fixed one-choice completion.
// Its template and tokenizer are deterministic, so a test can size a prompt
// to hit a budget boundary exactly (see PromptTokens).
class FakeLlamaServer : public FakeOpenAIServer {
 public:
  static constexpr const char* kStart = "<|im_start|>";
  static constexpr const char* kEnd = "<|im_end|>";

  FakeLlamaServer(std::string model, int64_t n_ctx, int64_t total_slots = 1);

  void SetProps(int64_t n_ctx, int64_t total_slots);
  // Every chat completion is answered with reply (or by handler).
  void SetCompletion(FakeReply reply);
  void SetCompletion(Handler handler);
  // A chat completion answer in the runtime's form, with this id and text.
  static std::string CompletionJSON(const std::string& id, const std::string& content);

  // The prompt the template makes of a request: per message kStart, the
  // role, "\n", the text content, kEnd, "\n"; the tools (when given) as one
  // "system" message holding their compact JSON; then kStart "assistant\n".
  static std::string Template(const base::json::Value& request);
  // Tokens of a prompt: one per whitespace-separated word, each marker a
  // token of its own (also inside a word), one more when add_special.
  static int64_t CountTokens(std::string_view prompt, bool add_special);
  // What the budget counts for messages whose contents have these numbers
  // of words and no tools: 1 + sum(words + 3) + 2.
  static int64_t PromptTokens(std::initializer_list<int64_t> words_per_message);
  // n words of text ("w1 w2 ...").
  static std::string Words(int64_t n);

  // The bodies POSTed to /v1/chat/completions, in order.
  std::vector<std::string> CompletionBodies() const;

 private:
  mutable std::mutex mu_;
  int64_t n_ctx_;
  int64_t total_slots_;
};

// An Ollama server: GET /api/version, GET /api/tags (the current models) and
// POST /api/pull, which streams `pull_records` and then adds `pulled` to the
// models.
class FakeOllamaServer : public LocalHttpServer {
 public:
  struct Model {
    std::string name, digest;
  };
  explicit FakeOllamaServer(std::vector<Model> models = {});

  void SetModels(std::vector<Model> models);
  // What a pull streams (one JSON record per element, newline-terminated)
  // and which model it leaves behind.
  void SetPull(std::vector<std::string> records, Model pulled);
  std::vector<Model> Models() const;

  static std::string TagsJSON(const std::vector<Model>& models);

 private:
  mutable std::mutex mu_;
  std::vector<Model> models_;
  std::vector<std::string> pull_records_;
  Model pulled_;
};

// The EC2 instance metadata service (IMDSv2) on loopback: PUT
// /latest/api/token answers the session token (only with the TTL header);
// the identity document and its signature answer only with that token,
// 401 otherwise. Each answer can be replaced to script a hostile service.
class FakeInstanceMetadata : public LocalHttpServer {
 public:
  static constexpr const char* kToken = "imds-session-token";
  static constexpr const char* kSignature = "c2lnbmF0dXJl";

  FakeInstanceMetadata(std::string instance_id = "i-0abc123def4567890", std::string account_id = "123456789012",
                       std::string region = "eu-central-1");
  // The document served: {"accountId","architecture","imageId",
  // "instanceId","instanceType","region"}.
  std::string Document() const { return document_; }
  void SetTokenReply(FakeReply reply);
  void SetDocumentReply(FakeReply reply);
  void SetSignatureReply(FakeReply reply);

 private:
  std::string document_;
};

}  // namespace testing_support
