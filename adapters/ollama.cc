/*
 * Drives a local Ollama server for one approved model: checks its health, starts "ollama serve" on
 * loopback when nothing answers, finds a model's digest in /api/tags and pulls the model through a
 * streaming /api/pull. EnsureModel keeps the order: loopback endpoint, program on PATH, health or
 * start, digest comparison, pull, digest check again. The pull's body goes piece by piece through
 * PullProgressReader, which keeps a partly read JSON record between Feed calls and a sticky error,
 * and turns records into throttled progress lines.
 */
#include "adapters/ollama.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "adapters/runtime_internal.h"
#include "adapters/unmanaged.h"
#include "base/process.h"

namespace adapters {

namespace {

// startServer waits at most kStartWait for a started server to answer, checking again every
// kStartPoll.
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kStartPoll = std::chrono::milliseconds(500);

// on_head returns this sentinel so pull can tell a refused status, whose line it saved, from a
// transport failure.
const base::Error kPullStatus = base::NewError("pull answer status");

// Only reached for values that are neither objects nor null, which Record handles first.
std::string JSONTypeName(const base::json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

}  // namespace

// Pull progress

base::Error PullProgressReader::Feed(const char* data, size_t len) {
  // Errors are sticky: once set, every later Feed or Finish returns the same error without
  // reading.
  if (err_) return err_;
  std::string_view in(data, len);
  while (!in.empty()) {
    // White space between records belongs to none of them.
    if (!value_.Started()) {
      // A piece holding only white space is consumed whole and waits for the next one.
      size_t start = in.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      in.remove_prefix(start);
    }
    // Feed takes bytes only up to the end of one value, so "{…}\n{…" decodes the first record and
    // the loop continues on the rest.
    in.remove_prefix(value_.Feed(in));
    if (!value_.Done()) break;
    // A record that never ends would otherwise grow without bound.
    if (value_.Cut()) return err_ = base::NewError("read Ollama pull progress: pull record too large");
    auto v = value_.Decode();
    // The parser is reset before the result is checked, so the next record starts from a clean
    // state.
    value_ = base::json::FirstValue(kMaxRecord);
    if (!v.ok()) return err_ = base::WrapPrefix("read Ollama pull progress", v.error());
    if ((err_ = Record(*v))) return err_;
  }
  return nullptr;
}

base::Error PullProgressReader::Finish() {
  if (err_) return err_;
  // The end of the stream is success, record or not; a number or a literal
  // may end with it, anything else is cut.
  if (!value_.Started()) return nullptr;
  // Decoding at the end of the stream succeeds only for a value that can end there, such as "42";
  // a cut object fails as unexpected EOF.
  auto v = value_.Decode();
  value_ = base::json::FirstValue(kMaxRecord);
  if (!v.ok()) return err_ = base::NewError("read Ollama pull progress: unexpected EOF");
  return err_ = Record(*v);
}

base::Error PullProgressReader::Record(const base::json::Value& v) {
  // Null records carry nothing and are skipped.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) {
    return base::NewError("read Ollama pull progress: cannot decode " + JSONTypeName(v) + " as a pull record");
  }
  std::string status, error;
  int64_t total = 0, completed = 0;
  if (!base::json::GetString(v, "status", status) || !base::json::GetString(v, "error", error) ||
      !base::json::GetInt(v, "total", total) || !base::json::GetInt(v, "completed", completed)) {
    return base::NewError("read Ollama pull progress: pull record field of the wrong type");
  }
  // A non-empty "error" field ends the pull with Ollama's own message.
  if (!error.empty()) return base::NewError("Ollama pull failed: " + error);
  if (total > 0) {
    // The 128-bit product avoids overflow when completed is near INT64_MAX; completed 3 of total 8
    // gives 37.
    __int128 p128 = static_cast<__int128>(completed) * 100 / total;
    // Clamped so the "+ 5" below cannot overflow.
    int64_t p = p128 > INT64_MAX - 5 ? INT64_MAX - 5 : p128 < INT64_MIN ? INT64_MIN : static_cast<int64_t>(p128);
    // Reports a rise of at least 5 points, or 100 once. Starting from -1, a first 2 is dropped and
    // 4 is shown; after 37, 40 is dropped, 42 is shown, and any decrease is dropped.
    if (p == last_percent_ || (p != 100 && p < last_percent_ + 5)) return nullptr;
    report_("Model download: " + std::to_string(p) + "%");
    last_percent_ = p;
    return nullptr;
  }
  // Records without a positive total show their status text instead.
  if (!status.empty()) report_("Ollama: " + status);
  return nullptr;
}

// Adapter

std::string OllamaLoopbackAddress() {
  std::string port = "11434";
#ifdef OLVENRAY_TEST_HOOKS
  if (const char* p = std::getenv("OLVENRAY_TEST_OLLAMA_PORT")) {
    const int n = std::atoi(p);
    // Only the canonical decimal form of 1 to 65535 is taken: "08080" fails because to_string
    // gives "8080".
    if (n > 0 && n < 65536 && std::to_string(n) == p) port = p;
  }
#endif
  return "127.0.0.1:" + port;
}

std::vector<std::string> LoopbackOllamaEnvironment() {
  // Both variables are removed before OLLAMA_HOST is added, so the server never inherits our host
  // setting or the relay's secret.
  std::vector<std::string> env = base::EnvironWithout({"OLLAMA_HOST", "OLVENRAY_RELAY_TOKEN"});
  env.push_back("OLLAMA_HOST=" + OllamaLoopbackAddress());
  return env;
}

bool Ollama::Available() const { return !base::LookPath(binary()).empty() && IsLoopback(Endpoint()); }

std::string Ollama::Endpoint() const {
  return RuntimeEndpoint(LoopbackURL, ("http://" + OllamaLoopbackAddress()).c_str());
}

// The public wrappers run with a background context and cannot be cancelled.
bool Ollama::Healthy(const base::HttpClient& client) const { return healthy(base::Context::Background(), client); }

bool Ollama::healthy(const base::ContextPtr& ctx, const base::HttpClient& client) const {
  return internal::HealthCheck(ctx, client, Endpoint() + "/api/version");
}

base::Result<std::string> Ollama::ModelDigest(const base::HttpClient& client, const std::string& model) const {
  return modelDigest(base::Context::Background(), client, model);
}

base::Result<std::string> Ollama::modelDigest(const base::ContextPtr& ctx, const base::HttpClient& client,
                                              const std::string& model) const {
  auto list = internal::GetModelList(ctx, client, Endpoint() + "/api/tags");
  if (!list.ok()) return list.error();
  if (list->status != 200) return base::NewError("Ollama tags returned " + list->status_line);
  if (!list->decode_error.empty()) return base::NewError(list->decode_error);
  const base::json::Value& v = list->value;
  const base::Error bad = base::NewError("invalid model list from Ollama");
  // A null body or null "models" means no models, which ends in "not available" rather than a
  // decode error.
  if (!v.is_null() && !v.is_object()) return bad;
  if (v.is_object() && v.contains("models") && !v["models"].is_null()) {
    if (!v["models"].is_array()) return bad;
    for (const auto& entry : v["models"]) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) return bad;
      std::string name, digest;
      if (!base::json::GetString(entry, "name", name) || !base::json::GetString(entry, "digest", digest)) return bad;
      // A bare name also matches its ":latest" tag, and a digest without the "sha256:" prefix gets
      // one: "abc" becomes "sha256:abc".
      if (name != model && name != model + ":latest") continue;
      if (digest.rfind("sha256:", 0) != 0) digest = "sha256:" + digest;
      return digest;
    }
  }
  return base::NewError("approved model " + base::Quote(model) + " is not available");
}

base::Error Ollama::Prepare(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                            const std::string& digest) {
  return EnsureModel(ctx, client, model, digest);
}

void Ollama::progress(const std::string& line) const {
  if (Progress) Progress(line);
}

base::Error Ollama::EnsureModel(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model,
                                const std::string& digest) const {
  if (!IsLoopback(Endpoint())) return base::NewError("Ollama must bind to loopback");
  std::string program = base::LookPath(binary());
  if (program.empty()) return base::NewError("approved Ollama runtime is not installed");
  // Every request here follows the caller's context, so a server that hangs
  // cannot hold preparation past it.
  if (!healthy(ctx, client)) {
    // Checked after a failed health check so a cancelled context is not taken for a dead server.
    if (ctx->Done()) return ctx->Err();  // the caller gave up; start nothing
    if (base::Error err = startServer(ctx, client, program)) return err;
  }
  auto present = modelDigest(ctx, client, model);
  // A failed lookup is not fatal; it falls through to the pull, and only the digest after the pull
  // decides.
  if (present.ok() && *present == digest) {
    progress("Approved model is already present; digest verified.");
    return nullptr;
  }
  if (ctx->Done()) return ctx->Err();
  progress("Downloading approved model " + model + ". This may take several minutes.");
  if (base::Error err = pull(ctx, client, model)) return err;
  auto pulled = modelDigest(ctx, client, model);
  if (!pulled.ok() || *pulled != digest) return base::NewError("approved Ollama model digest did not match the plan");
  progress("Approved model downloaded and digest verified.");
  return nullptr;
}

base::Error Ollama::startServer(const base::ContextPtr& ctx, const base::HttpClient& client,
                                const std::string& program) const {
  progress("Ollama is not running; starting it on loopback.");
  base::ProcessSpec cmd;
  cmd.path = program;
  cmd.args = {"serve"};
  cmd.env = LoopbackOllamaEnvironment();
  auto started = base::Process::Start(cmd);
  if (!started.ok()) return base::WrapPrefix("start Ollama", started.error());
  // The server outlives preparation and the agent; a waiter reaps it when it
  // ends so it never lingers as a zombie. It is a detached thread, not a
  // task: nothing may wait for it, as it lives as long as the server. It
  // owns everything it touches: it may first run after this program has
  // begun to exit and its statics are gone, so the context is taken here,
  // not on that thread.
  std::thread([proc = std::move(*started), bg = base::Context::Background()]() { proc->Wait(bg); }).detach();

  // The deadline comes from the context's own clock, the one the loop below compares against.
  auto deadline = ctx->Now() + kStartWait;
  // A health check that hangs counts against the same 30 s.
  auto [wait_ctx, cancel] = base::Context::WithDeadline(ctx, deadline);
  base::Error result;
  for (;;) {
    if (healthy(wait_ctx, client)) break;
    // Cancellation is reported before the deadline, so a caller that gave up gets its own error.
    if (ctx->Done()) {
      result = ctx->Err();
      break;
    }
    if (ctx->Now() >= deadline) {
      result = base::NewError("Ollama did not become healthy");
      break;
    }
    // WaitFor returns true when ctx ends during the pause.
    if (ctx->WaitFor(kStartPoll)) {
      result = ctx->Err();
      break;
    }
  }
  // Releases wait_ctx on every exit from the loop.
  cancel();
  return result;
}

base::Error Ollama::pull(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& model) const {
  base::json::Value record = base::json::Value::object();
  record["name"] = model;
  // Streaming makes Ollama answer with a sequence of JSON progress records.
  record["stream"] = true;
  auto body = base::json::Write(record);
  if (!body) return base::WrapPrefix("pull approved model", body.error());
  base::HttpRequest req;
  req.method = "POST";
  req.url = Endpoint() + "/api/pull";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);

  PullProgressReader reader([this](const std::string& line) { progress(line); });
  bool got_head = false;
  std::string status_line;
  base::BodySink sink;
  sink.on_head = [&](const base::HttpResponse& head) -> base::Error {
    got_head = true;
    if (head.status < 200 || head.status > 299) {
      status_line = head.Line();
      return kPullStatus;
    }
    return nullptr;
  };
  sink.on_data = [&](const char* data, size_t len) -> base::Error {
    // A fast endless stream may keep the transfer busy; the context wins.
    if (ctx->Done()) return ctx->Err();
    return reader.Feed(data, len);
  };
  // Errors are mapped in this order: refused status, the reader's own error unwrapped, failures
  // before any answer head, then failures while reading progress.
  auto resp = client.Stream(ctx, req, sink);
  if (!resp.ok()) {
    base::Error err = resp.error();
    if (base::Is(err, kPullStatus)) return base::NewError("pull approved model returned " + status_line);
    if (reader.error() && base::Is(err, reader.error())) return reader.error();
    if (!got_head) return base::WrapPrefix("pull approved model", err);
    return base::WrapPrefix("read Ollama pull progress", err);
  }
  // When the head callback never ran, the final response's status is checked instead.
  if (!got_head && (resp->status < 200 || resp->status > 299)) {
    return base::NewError("pull approved model returned " + resp->Line());
  }
  // Finish decodes a last record that ended with the stream and returns any error the reader kept.
  return reader.Finish();
}

}  // namespace adapters
