#include "testing/llama_release/fake_llama_chat.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <semaphore>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace fake_llama {

const char* RenderScript();  // generated from render_chat_template.py

namespace {

using json = nlohmann::ordered_json;

// Special tokens with the ids of the two approved models' vocabularies.
struct Special {
  const char* text;
  int id;
};
// Tokenize tries these in this order when parse_special is set; the first whose text starts at the
// current position wins.
constexpr Special kSpecials[] = {
    {"<s>", 1},
    {"</s>", 2},
    {"[INST]", 3},
    {"[/INST]", 4},
    {"[TOOL_CALLS]", 5},
    {"[AVAILABLE_TOOLS]", 6},
    {"[/AVAILABLE_TOOLS]", 7},
    {"[TOOL_RESULTS]", 8},
    {"[/TOOL_RESULTS]", 9},
    {"[IMG]", 10},
    {"[SYSTEM_PROMPT]", 17},
    {"[/SYSTEM_PROMPT]", 18},
    {"[ARGS]", 32},
    {"<|endoftext|>", 151643},
    {"<|im_start|>", 151644},
    {"<|im_end|>", 151645},
    {"<tool_call>", 151657},
    {"</tool_call>", 151658},
};

// Digits, ASCII letters and every byte of 0x80 or above, so UTF-8 multibyte characters join the
// word around them.
bool IsWordByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

// Mixes each byte in by xor then multiply and maps the hash to 1000..100999, a range no special
// token id falls in; the same piece always gets the same id.
int PieceId(const std::string& piece) {
  uint32_t h = 2166136261u;
  for (unsigned char c : piece) h = (h ^ c) * 16777619u;
  return 1000 + static_cast<int>(h % 100000u);
}

size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

void ErrorReply(httplib::Response& res, int code, const std::string& type, const std::string& message,
                json extra = json::object()) {
  json err = {{"code", code}, {"message", message}, {"type", type}};
  // Extra keys go into the error object beside code, message and type, replacing any of those with
  // the same name.
  for (auto& [k, v] : extra.items()) err[k] = v;
  res.status = code;
  res.set_content(json{{"error", err}}.dump(), "application/json; charset=utf-8");
}

void JsonReply(httplib::Response& res, const json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The text of a message content: a string, or the text parts of a list.
std::string ContentText(const json& content) {
  // Any other content (null, object, number) gives "", and text parts are joined with nothing
  // between them.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// Example: one user message "hi" gives "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
// each tool call adds its name and arguments as a JSON object between <tool_call> lines before
// <|im_end|>.
std::string RenderChatML(const json& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "<|im_start|>" + m.value("role", "") + "\n" + ContentText(m.value("content", json()));
    if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
      for (const auto& call : m["tool_calls"]) {
        json fn = call.value("function", json::object());
        out += "\n<tool_call>\n" + json{{"name", fn.value("name", "")}, {"arguments", fn.value("arguments", json())}}.dump() +
               "\n</tool_call>";
      }
    }
    out += "<|im_end|>\n";
  }
  return out + "<|im_start|>assistant\n";
}

// The prompt of a chat request, or the template's failure.
struct Rendered {
  bool ok = false;
  std::string text;  // the prompt, or the failure
};

// Needs request["messages"] to exist, which both callers ensure by running ValidMessages first.
Rendered RenderPrompt(const Model& model, const json& request) {
  const json& messages = request["messages"];
  if (model.template_text.empty()) return {true, RenderChatML(messages)};
  // The helper gets the template's file path rather than the text loaded at start, plus fixed bos
  // and eos tokens and a single case holding the messages and any non-null tools.
  json job = {{"template", model.args.chat_template_file}, {"bos_token", "<s>"}, {"eos_token", "</s>"}};
  json c = {{"messages", messages}};
  if (request.contains("tools") && !request["tools"].is_null()) c["tools"] = request["tools"];
  job["cases"] = json::array({c});
  base::ProcessSpec cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {"-c", RenderScript()};
  base::RunOptions opts;
  opts.stdin_data = job.dump();
  // The helper run is bounded to 30 seconds; a timeout, a start failure or a non-zero exit all
  // become a failed Rendered.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto run = base::RunProcess(ctx, cmd, opts);
  cancel();
  if (!run.ok() || run->exit_code != 0) {
    return {false, "chat template engine failed: " + (run.ok() ? run->err : base::Text(run.error()))};
  }
  json out = json::parse(run->out, nullptr, false);
  // The helper must answer with an array of exactly one object, carrying either error (the
  // template's own failure message) or text.
  if (!out.is_array() || out.size() != 1 || !out[0].is_object()) return {false, "chat template engine failed"};
  if (out[0].contains("error")) return {false, out[0]["error"].get<std::string>()};
  return {true, out[0]["text"].get<std::string>()};
}

// Parses a request body as llama-server does: a syntax error is a server
// error, a body that is no object an invalid request.
bool ParseBody(const httplib::Request& req, httplib::Response& res, json& body) {
  // Parsed without exceptions: a syntax error leaves a discarded value, checked next.
  body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    ErrorReply(res, 500, "server_error", "[json.exception.parse_error.101] parse error: invalid JSON body");
    return false;
  }
  if (!body.is_object()) {
    ErrorReply(res, 400, "invalid_request_error", "request body must be a JSON object");
    return false;
  }
  return true;
}

bool ValidMessages(const json& body, httplib::Response& res) {
  if (!body.contains("messages")) {
    ErrorReply(res, 400, "invalid_request_error", "'messages' is required");
    return false;
  }
  if (!body["messages"].is_array()) {
    ErrorReply(res, 400, "invalid_request_error", "Expected 'messages' to be an array");
    return false;
  }
  // Only the role is checked; a missing or odd content is later read as empty text.
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) {
      ErrorReply(res, 400, "invalid_request_error", "Missing 'role' in message");
      return false;
    }
  }
  return true;
}

// Each slot gets an equal share of -c: with the defaults 4096 / 4 = 1024 tokens, and with -c 8192
// -np 2 it is 4096.
int SlotContext(const Model& model) { return model.args.ctx / model.args.parallel; }

// A chat request's output limit: max_completion_tokens, else max_tokens,
// else -1 (until the context is full).
int OutputLimit(const json& body) {
  // max_completion_tokens wins whenever it is a number; a non-numeric one is skipped as if absent.
  // Fractions are truncated (12.7 gives 12), negatives mean no limit, and values past the int
  // range are clamped.
  for (const char* key : {"max_completion_tokens", "max_tokens"}) {
    if (body.contains(key) && body[key].is_number()) {
      double v = body[key].get<double>();
      return v < 0 ? -1 : v > 2147483647.0 ? 2147483647 : static_cast<int>(v);
    }
  }
  return -1;
}

std::string LastUserText(const json& messages) {
  // Searches from the end, so the most recent user turn is echoed.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->value("role", "") == "user") return ContentText(it->value("content", json()));
  }
  return "(no user message)";
}

std::string CompletionID() {
  // Atomic so handlers on different server threads never get the same number; with the pid, ids
  // look like chatcmpl-fake4242x1.
  static std::atomic<uint64_t> next{1};
  return "chatcmpl-fake" + std::to_string(::getpid()) + "x" + std::to_string(next++);
}

}  // namespace

bool LoadModel(const Args& args, Model& model, std::string& err) {
  model.args = args;
  if (args.model.empty()) {
    err = "error: no model given (-m)";
    return false;
  }
  // Only the first four bytes are read; a shorter or unreadable file fails the magic check.
  auto head = base::ReadFile(args.model, 4);
  if (!head.ok() || *head != "GGUF") {
    err = "llama_model_load: error loading model: failed to read " + args.model + " as a GGUF file";
    return false;
  }
  model.alias = args.alias.empty() ? args.model : args.alias;
  // rfind at position 0 is a prefix test: a model whose file name starts with Qwen gets no <s>
  // from add_special.
  model.add_bos = base::Basename(args.model).rfind("Qwen", 0) != 0;
  if (!args.chat_template_file.empty()) {
    auto t = base::ReadFile(args.chat_template_file);
    if (!t.ok()) {
      err = "error: failed to open file '" + args.chat_template_file + "'";
      return false;
    }
    // An empty template file leaves template_text empty, so prompts then fall back to ChatML.
    model.template_text = *t;
  }
  return true;
}

std::vector<Token> Tokenize(const Model& model, const std::string& text, bool add_special, bool parse_special) {
  std::vector<Token> out;
  if (add_special && model.add_bos) out.push_back({1, "<s>"});
  size_t i = 0;
  while (i < text.size()) {
    bool special = false;
    if (parse_special) {
      for (const auto& s : kSpecials) {
        if (text.compare(i, std::char_traits<char>::length(s.text), s.text) == 0) {
          out.push_back({s.id, s.text});
          i += std::char_traits<char>::length(s.text);
          special = true;
          break;
        }
      }
    }
    if (special) continue;
    size_t start = i;
    // A blank directly before a word byte joins that word, so " world" is one span; a blank before
    // anything else is a token of its own.
    if (text[i] == ' ' && i + 1 < text.size() && IsWordByte(text[i + 1])) ++i;
    if (IsWordByte(text[i])) {
      while (i < text.size() && IsWordByte(text[i])) ++i;
      // A span is cut into 4-byte pieces: "Hello world" gives "Hell", "o", " wor", "ld", four
      // tokens.
      for (size_t p = start; p < i; p += 4) {
        std::string piece = text.substr(p, std::min<size_t>(4, i - p));
        out.push_back({PieceId(piece), piece});
      }
      continue;
    }
    size_t len = std::min(Utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string piece = text.substr(i, len);
    out.push_back({PieceId(piece), piece});
    i += len;
  }
  return out;
}

void AddChatEndpoints(httplib::Server& svr, const Model& model, std::function<bool()> loaded) {
  // One generation per slot at a time (-np); further requests wait.
  auto slots = std::make_shared<std::counting_semaphore<1024>>(std::min(model.args.parallel, 1024));
  const auto loading = [loaded](httplib::Response& res) {
    if (loaded()) return false;
    ErrorReply(res, 503, "unavailable_error", "Loading model");
    return true;
  };

  // Handlers keep model by reference, so the Model must outlive the server.
  svr.Get("/props", [&model, loading](const httplib::Request&, httplib::Response& res) {
    if (loading(res)) return;
    const Args& a = model.args;
    json params = {{"n_predict", -1}, {"temperature", a.temp}, {"top_k", a.top_k}, {"top_p", a.top_p},
                   {"repeat_penalty", a.repeat_penalty}};
    json settings = {{"id", 0}, {"id_task", -1}, {"n_ctx", SlotContext(model)}, {"speculative", false},
                     {"is_processing", false}, {"params", params}};
    JsonReply(res, {{"default_generation_settings", settings},
                    {"total_slots", a.parallel},
                    {"model_alias", model.alias},
                    {"model_path", a.model},
                    {"modalities", {{"vision", false}, {"audio", false}}},
                    {"chat_template", model.template_text.empty() ? "chatml" : model.template_text},
                    {"bos_token", "<s>"},
                    {"eos_token", "</s>"},
                    {"build_info", "b11457-fake"},
                    {"webui", a.webui}});
  });

  svr.Get("/v1/models", [&model, loading](const httplib::Request&, httplib::Response& res) {
    if (loading(res)) return;
    json entry = {{"id", model.alias}, {"object", "model"}, {"created", static_cast<long long>(std::time(nullptr))},
                  {"owned_by", "llamacpp"}, {"meta", {{"n_ctx_train", 131072}}}};
    JsonReply(res, {{"object", "list"}, {"data", json::array({entry})}});
  });

  svr.Post("/apply-template", [&model, loading](const httplib::Request& req, httplib::Response& res) {
    if (loading(res)) return;
    json body;
    if (!ParseBody(req, res, body) || !ValidMessages(body, res)) return;
    Rendered r = RenderPrompt(model, body);
    if (!r.ok) return ErrorReply(res, 500, "server_error", r.text);
    JsonReply(res, {{"prompt", r.text}});
  });

  svr.Post("/tokenize", [&model, loading](const httplib::Request& req, httplib::Response& res) {
    if (loading(res)) return;
    json body;
    if (!ParseBody(req, res, body)) return;
    json tokens = json::array();
    if (body.contains("content") && body["content"].is_string()) {
      const bool add_special = body.value("add_special", false);
      const bool parse_special = body.value("parse_special", true);
      const bool with_pieces = body.value("with_pieces", false);
      for (const auto& t : Tokenize(model, body["content"].get<std::string>(), add_special, parse_special)) {
        if (with_pieces) {
          tokens.push_back({{"id", t.id}, {"piece", t.piece}});
        } else {
          tokens.push_back(t.id);
        }
      }
    }
    JsonReply(res, {{"tokens", tokens}});
  });

  svr.Post("/v1/chat/completions", [&model, loading, slots](const httplib::Request& req, httplib::Response& res) {
    if (loading(res)) return;
    json body;
    if (!ParseBody(req, res, body) || !ValidMessages(body, res)) return;
    // Validation happens before a slot is taken, so malformed requests never wait; the Release
    // guard gives the slot back on every return below, error replies included.
    slots->acquire();
    struct Release {
      std::counting_semaphore<1024>& s;
      ~Release() { s.release(); }
    } release{*slots};
    Rendered prompt = RenderPrompt(model, body);
    if (!prompt.ok) return ErrorReply(res, 500, "server_error", prompt.text);
    // The prompt is counted with <s> (unless add_bos is off) and with special tokens parsed, as
    // the model would see it.
    const int n_prompt = static_cast<int>(Tokenize(model, prompt.text, true, true).size());
    const int n_ctx = SlotContext(model);
    if (n_prompt >= n_ctx) {
      return ErrorReply(res, 400, "exceed_context_size_error",
                        "the request exceeds the available context size, try increasing it",
                        {{"n_prompt_tokens", n_prompt}, {"n_ctx", n_ctx}});
    }
    // Example: n_ctx 1024 and a 1000-token prompt leave 24; max_tokens 5 lowers that to 5, a
    // longer reply is cut to 5 pieces and finish_reason becomes length.
    int budget = n_ctx - n_prompt;
    const int asked = OutputLimit(body);
    if (asked >= 0) budget = std::min(budget, asked);
    // Specials are not parsed here, so control tokens typed by the user count as ordinary pieces.
    auto pieces = Tokenize(model, "Fake llama-server reply to: " + LastUserText(body["messages"]), false, false);
    const bool cut = static_cast<int>(pieces.size()) > budget;
    if (cut) pieces.resize(static_cast<size_t>(budget));
    std::string content;
    for (const auto& p : pieces) content += p.piece;
    const int n_out = static_cast<int>(pieces.size());
    const std::string finish = cut ? "length" : "stop";
    const long long created = static_cast<long long>(std::time(nullptr));
    const std::string id = CompletionID();
    json usage = {{"completion_tokens", n_out}, {"prompt_tokens", n_prompt}, {"total_tokens", n_out + n_prompt}};
    json timings = {{"prompt_n", n_prompt}, {"prompt_ms", 1.0}, {"predicted_n", n_out}, {"predicted_ms", 1.0}};

    if (!body.value("stream", false)) {
      json choice = {{"finish_reason", finish},
                     {"index", 0},
                     {"message", {{"role", "assistant"}, {"content", content}}}};
      JsonReply(res, {{"choices", json::array({choice})},
                      {"created", created},
                      {"model", model.alias},
                      {"system_fingerprint", "b11457-fake"},
                      {"object", "chat.completion"},
                      {"usage", usage},
                      {"id", id},
                      {"timings", timings}});
      return;
    }
    const bool include_usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                               body["stream_options"].value("include_usage", false);
    const auto chunk = [&](json delta, json finish_reason) {
      json choice = {{"finish_reason", finish_reason}, {"index", 0}, {"delta", delta}};
      json c = {{"choices", json::array({choice})}, {"created", created},       {"id", id},
                {"model", model.alias},             {"system_fingerprint", "b11457-fake"},
                {"object", "chat.completion.chunk"}};
      return "data: " + c.dump() + "\n\n";
    };
    // Events go in this order: a role chunk with null content, one chunk per piece, an empty delta
    // carrying the finish reason, the optional usage chunk with no choices, then [DONE]; all are
    // sent as one body.
    std::string events = chunk({{"role", "assistant"}, {"content", nullptr}}, nullptr);
    for (const auto& p : pieces) events += chunk({{"content", p.piece}}, nullptr);
    events += chunk(json::object(), finish);
    if (include_usage) {
      json c = {{"choices", json::array()}, {"created", created}, {"id", id}, {"model", model.alias},
                {"object", "chat.completion.chunk"}, {"usage", usage}, {"timings", timings}};
      events += "data: " + c.dump() + "\n\n";
    }
    events += "data: [DONE]\n\n";
    res.status = 200;
    res.set_content(events, "text/event-stream");
  });
}

}  // namespace fake_llama
