/*
 * Runs scriptable HTTP servers on loopback. LocalHttpServer turns each incoming request into a
 * FakeRequest, logs it, finds the handler scripted for its exact method and path, and plays the
 * FakeReply that handler returns, including hanging, delayed, chunked and endless bodies. One
 * mutex in Impl guards the handlers, the request log and the stopping flag, and its condition
 * variable wakes every waiting reply once the destructor sets stopping. The subclasses script
 * routes in their constructors and keep their own mutex for the state their handlers read.
 */
#include "testing/fake_runtime.h"

#include <httplib.h>

#include <strings.h>

#include <atomic>

#include "base/json.h"

namespace testing_support {

FakeReply FakeReply::Json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::Text(int status, std::string body) {
  FakeReply r = Json(status, std::move(body));
  r.content_type = "text/plain";
  return r;
}

FakeReply FakeReply::Status(int status) { return Text(status, ""); }

FakeReply FakeReply::Hang() {
  FakeReply r;
  r.hang = true;
  return r;
}

FakeReply FakeReply::Slow(std::chrono::milliseconds delay, FakeReply reply) {
  reply.delay = delay;
  return reply;
}

FakeReply FakeReply::Endless(int status, std::string prefix, std::string chunk) {
  FakeReply r;
  r.status = status;
  // An empty prefix adds no chunk, so the body can start directly with the repeated chunk.
  if (!prefix.empty()) r.chunks.push_back(std::move(prefix));
  r.endless = true;
  r.endless_chunk = std::move(chunk);
  return r;
}

std::string FakeRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names compare case-insensitively, and when a name repeats the first matching header wins.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Used by the listening thread, the worker threads running Serve and the test thread; cv is
// signalled when stopping turns true.
struct LocalHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Set when listen_after_bind returns, so the constructor stops waiting even if the accept loop
  // never starts.
  std::atomic<bool> listen_ended{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<FakeRequest> requests;

  // Waits d, or until the server stops; false when it stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for with a predicate returns the predicate's value, so the negation is true only when
    // the whole delay passed without a stop.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    FakeRequest fr;
    fr.method = req.method;
    fr.path = req.path;
    fr.body = req.body;
    for (const auto& [k, v] : req.headers) fr.headers.emplace_back(k, v);
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Logged before any handler runs, so unscripted requests still show in Requests and Count.
      requests.push_back(fr);
      auto it = handlers.find({req.method, req.path});
      // The handler is copied out and called after the lock is released, so it may call On,
      // Requests or a subclass method without deadlocking on mu.
      if (it != handlers.end()) handler = it->second;
    }
    FakeReply reply = handler ? handler(fr) : FakeReply::Text(404, "404 page not found\n");
    // A hanging reply blocks its worker until the destructor sets stopping, then answers 503 so
    // the worker can finish.
    if (reply.hang) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return stopping; });
      res.status = 503;
      return;
    }
    // A stop during the delay also ends in 503 instead of the scripted status.
    if (reply.delay.count() > 0 && !Pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    // With neither chunks nor endless data the whole body is sent at once; otherwise the body is
    // chunked and `body` is never sent.
    if (reply.chunks.empty() && !reply.endless) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider lambda is not mutable, so the index of the next chunk lives behind a shared
    // pointer that every call and every copy of the lambda advance together.
    auto next = std::make_shared<size_t>(0);
    std::string endless_block;
    // Repeats the chunk until the block holds at least 4096 bytes; an empty chunk becomes a space,
    // which keeps this loop from running forever. With "abc" the block is 1366 copies, 4098 bytes.
    if (reply.endless) {
      while (endless_block.size() < 4096) endless_block += reply.endless_chunk.empty() ? " " : reply.endless_chunk;
    }
    res.set_chunked_content_provider(
        reply.content_type, [this, reply, next, endless_block](size_t, httplib::DataSink& sink) {
          if (*next < reply.chunks.size()) {
            // Returning false makes httplib drop the connection, so a stop during a chunk delay
            // cuts the body short.
            if (reply.chunk_delay.count() > 0 && !Pause(reply.chunk_delay)) return false;
            const std::string& c = reply.chunks[(*next)++];
            return c.empty() || sink.write(c.data(), c.size());  // an empty chunk would end the body
          }
          if (reply.endless) {
            {
              std::lock_guard<std::mutex> lock(mu);
              // Checked on every call, so an endless body ends once the server stops; before that
              // only a failed write ends it.
              if (stopping) return false;
            }
            return sink.write(endless_block.data(), endless_block.size());
          }
          // Reached after the last scripted chunk of a finite reply; done closes the chunked body.
          sink.done();
          return true;
        });
  }
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {
  // The match-all pattern sends every path of these four methods to Serve, which does the exact
  // method and path lookup itself.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res); };
  impl_->server.Get(".*", serve);
  impl_->server.Post(".*", serve);
  impl_->server.Put(".*", serve);
  impl_->server.Delete(".*", serve);
  // Idle keep-alive connections are closed after one second.
  impl_->server.set_keep_alive_timeout(1);
  // The system picks the port; a non-positive result means binding failed.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake runtime server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listen_ended = true;
  });
  // stop() is a no-op before the accept loop runs, so a server destroyed
  // right away would never stop: wait for the loop.
  while (!impl_->server.is_running() && !impl_->listen_ended) std::this_thread::yield();
}

LocalHttpServer::~LocalHttpServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // stopping is set under mu before notifying, so no waiter can test the flag and then miss the
    // wake-up.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Woken hanging and pausing replies answer 503 and endless bodies end, so the workers can finish
  // while stop shuts the server down and the join waits for the listening thread.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LocalHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LocalHttpServer::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handlers[{method, path}] = std::move(handler);
}

void LocalHttpServer::On(const std::string& method, const std::string& path, FakeReply reply) {
  // The reply is captured by copy, and each request gets its own copy of it.
  On(method, path, [reply](const FakeRequest&) { return reply; });
}

std::vector<FakeRequest> LocalHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t LocalHttpServer::Count(const std::string& path) const {
  size_t n = 0;
  // Counts over a snapshot, matching the path exactly, for any method.
  for (const auto& r : Requests()) n += r.path == path ? 1 : 0;
  return n;
}

FakeOpenAIServer::FakeOpenAIServer(std::vector<std::string> model_ids) {
  On("GET", "/health", FakeReply::Json(200, R"({"status":"ok"})"));
  base::json::Value data = base::json::Value::array();
  for (const auto& id : model_ids) {
    base::json::Value m = base::json::Value::object();
    m["id"] = id;
    m["object"] = "model";
    data.push_back(m);
  }
  base::json::Value list = base::json::Value::object();
  list["object"] = "list";
  list["data"] = data;
  On("GET", "/v1/models", FakeReply::Json(200, list.dump()));
}

FakeLlamaServer::FakeLlamaServer(std::string model, int64_t n_ctx, int64_t total_slots)
    : FakeOpenAIServer({model}), n_ctx_(n_ctx), total_slots_(total_slots) {
  On("GET", "/props", [this](const FakeRequest&) {
    base::json::Value props = base::json::Value::object();
    // Read under mu_, the lock SetProps takes, so a test may change the settings while requests
    // are served.
    std::lock_guard<std::mutex> lock(mu_);
    props["default_generation_settings"] = {{"n_ctx", n_ctx_}, {"temperature", 0.7}};
    props["total_slots"] = total_slots_;
    props["chat_template"] = "fake";
    return FakeReply::Json(200, props.dump());
  });
  On("POST", "/apply-template", [](const FakeRequest& req) {
    auto request = base::json::ParseExact(req.body);
    // Any JSON object gets a prompt, even one without messages; anything else gets 400.
    if (!request.ok() || !request->is_object()) return FakeReply::Json(400, R"({"error":"bad request"})");
    base::json::Value answer = {{"prompt", Template(*request)}};
    return FakeReply::Json(200, answer.dump());
  });
  On("POST", "/tokenize", [](const FakeRequest& req) {
    auto request = base::json::ParseExact(req.body);
    if (!request.ok() || !request->is_object() || !request->contains("content") ||
        !(*request)["content"].is_string()) {
      return FakeReply::Json(400, R"({"error":"bad request"})");
    }
    // add_special counts as false when absent.
    const bool special = request->value("add_special", false);
    const int64_t n = CountTokens((*request)["content"].get<std::string>(), special);
    base::json::Value tokens = base::json::Value::array();
    // Only the count matters; the ids are just 1000, 1001 and so on.
    for (int64_t i = 0; i < n; ++i) tokens.push_back(1000 + i);
    base::json::Value answer = {{"tokens", tokens}};
    return FakeReply::Json(200, answer.dump());
  });
  // Goes through SetCompletion, so a test's later SetCompletion replaces this default on the same
  // route.
  SetCompletion(FakeReply::Json(200, CompletionJSON("chatcmpl-fake", "ok")));
}

void FakeLlamaServer::SetProps(int64_t n_ctx, int64_t total_slots) {
  std::lock_guard<std::mutex> lock(mu_);
  n_ctx_ = n_ctx;
  total_slots_ = total_slots;
}

void FakeLlamaServer::SetCompletion(FakeReply reply) { On("POST", "/v1/chat/completions", std::move(reply)); }

void FakeLlamaServer::SetCompletion(Handler handler) { On("POST", "/v1/chat/completions", std::move(handler)); }

std::string FakeLlamaServer::CompletionJSON(const std::string& id, const std::string& content) {
  base::json::Value message = {{"role", "assistant"}, {"content", content}};
  base::json::Value choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  base::json::Value answer = base::json::Value::object();
  answer["id"] = id;
  answer["object"] = "chat.completion";
  answer["created"] = 1767225600;
  answer["model"] = "fake";
  answer["choices"] = base::json::Value::array({choice});
  answer["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", 1}, {"total_tokens", 11}};
  return answer.dump();
}

// For one message {"role":"user","content":"hi"} and no tools the result is kStart "user\nhi" kEnd
// "\n" and then kStart "assistant\n".
std::string FakeLlamaServer::Template(const base::json::Value& request) {
  std::string out;
  auto block = [&out](const std::string& role, const std::string& text) {
    out += kStart;
    out += role;
    out += "\n";
    out += text;
    out += kEnd;
    out += "\n";
  };
  // The tools block comes before every message; an empty tools array adds nothing.
  if (request.contains("tools") && request["tools"].is_array() && !request["tools"].empty()) {
    block("system", base::json::Write(request["tools"]).value());
  }
  if (request.contains("messages") && request["messages"].is_array()) {
    for (const auto& m : request["messages"]) {
      if (!m.is_object()) continue;
      std::string role, content;
      base::json::GetString(m, "role", role);
      base::json::GetString(m, "content", content);
      block(role, content);
    }
  }
  // The open assistant turn ends the prompt without kEnd.
  out += kStart;
  out += "assistant\n";
  return out;
}

// For the prompt of one "hi" message with add_special, the words "<|im_start|>user",
// "hi<|im_end|>" and "<|im_start|>assistant" count 2 tokens each, plus 1, which makes 7.
int64_t FakeLlamaServer::CountTokens(std::string_view prompt, bool add_special) {
  int64_t n = add_special ? 1 : 0;
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  size_t i = 0;
  while (i < prompt.size()) {
    while (i < prompt.size() && space(prompt[i])) ++i;
    size_t end = i;
    while (end < prompt.size() && !space(prompt[end])) ++end;
    std::string_view word = prompt.substr(i, end - i);
    // Each pass finds the earlier of the two markers in what remains of the word, counts the text
    // before it as one token when non-empty and the marker as one, then drops both; a remainder
    // without a marker counts one more.
    while (!word.empty()) {
      size_t at = std::string_view::npos, len = 0;
      for (std::string_view marker : {std::string_view(kStart), std::string_view(kEnd)}) {
        size_t p = word.find(marker);
        if (p < at) {
          at = p;
          len = marker.size();
        }
      }
      if (at == std::string_view::npos) {
        ++n;
        break;
      }
      n += (at > 0 ? 1 : 0) + 1;
      word.remove_prefix(at + len);
    }
    // Trailing whitespace leaves an empty word, which adds nothing.
    i = end;
  }
  return n;
}

int64_t FakeLlamaServer::PromptTokens(std::initializer_list<int64_t> words_per_message) {
  // 1 for add_special and 2 for the closing kStart and "assistant"; each message adds its words
  // plus kStart, its role and kEnd. It matches CountTokens of Template only with add_special and
  // one-word roles: {1} gives 7 and {} gives 3.
  int64_t n = 1 + 2;
  for (int64_t w : words_per_message) n += w + 3;
  return n;
}

std::string FakeLlamaServer::Words(int64_t n) {
  std::string out;
  // Words(3) is "w1 w2 w3"; zero or less gives an empty string.
  for (int64_t i = 1; i <= n; ++i) {
    if (i > 1) out += ' ';
    out += 'w';
    out += std::to_string(i);
  }
  return out;
}

std::vector<std::string> FakeLlamaServer::CompletionBodies() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) {
    if (r.method == "POST" && r.path == "/v1/chat/completions") out.push_back(r.body);
  }
  return out;
}

std::string FakeOllamaServer::TagsJSON(const std::vector<Model>& models) {
  base::json::Value list = base::json::Value::array();
  for (const auto& m : models) {
    base::json::Value e = base::json::Value::object();
    e["name"] = m.name;
    // The name fills both name and model; the size is fixed.
    e["model"] = m.name;
    e["digest"] = m.digest;
    e["size"] = 1234;
    list.push_back(e);
  }
  base::json::Value tags = base::json::Value::object();
  tags["models"] = list;
  return tags.dump();
}

FakeOllamaServer::FakeOllamaServer(std::vector<Model> models) : models_(std::move(models)) {
  On("GET", "/api/version", FakeReply::Json(200, R"({"version":"0.6.2"})"));
  // Reads through Models, so SetModels and finished pulls show in the next listing.
  On("GET", "/api/tags", [this](const FakeRequest&) { return FakeReply::Json(200, TagsJSON(Models())); });
  On("POST", "/api/pull", [this](const FakeRequest&) {
    std::lock_guard<std::mutex> lock(mu_);
    FakeReply r;
    r.content_type = "application/x-ndjson";
    // Each record becomes one newline-terminated chunk; with no records the chunks stay empty and
    // the reply is a plain empty body.
    for (const auto& rec : pull_records_) r.chunks.push_back(rec + "\n");
    // The model joins the list when the pull is answered, before its chunks stream, and again on
    // every later pull, so repeated pulls add duplicates.
    if (!pulled_.name.empty()) models_.push_back(pulled_);
    return r;
  });
}

void FakeOllamaServer::SetModels(std::vector<Model> models) {
  std::lock_guard<std::mutex> lock(mu_);
  models_ = std::move(models);
}

void FakeOllamaServer::SetPull(std::vector<std::string> records, Model pulled) {
  std::lock_guard<std::mutex> lock(mu_);
  pull_records_ = std::move(records);
  pulled_ = std::move(pulled);
}

std::vector<FakeOllamaServer::Model> FakeOllamaServer::Models() const {
  std::lock_guard<std::mutex> lock(mu_);
  return models_;
}

}  // namespace testing_support
