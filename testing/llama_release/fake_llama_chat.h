#pragma once
// The fake llama-server's model API: /props, /apply-template, /tokenize,
// /v1/models and /v1/chat/completions, answering as llama-server does for a
// loaded model (its error bodies, its context checks, one slot per -np).
//
// The "model" is the GGUF file named by -m (only its "GGUF" magic is read).
// Prompts are rendered with the --chat-template-file through Python's Jinja
// (the engine llama-server's follows), else in the ChatML layout a GGUF's
// own template would give. The tokenizer is a small deterministic stand-in:
// special tokens are one token each, a word (with one leading blank) one
// token per started 4 bytes, any other character one token.
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/llama_release/fake_llama_args.h"

namespace fake_llama {

struct Token {
  int id = 0;
  std::string piece;
};

// What the server loaded at start.
struct Model {
  Args args;
  std::string alias;          // --alias, else the model path
  bool add_bos = true;        // Qwen models add none
  std::string template_text;  // the --chat-template-file's text, "" for ChatML
};

// Reads the model file and the template file as llama-server does at start;
// false with a message when either cannot be used.
bool LoadModel(const Args& args, Model& model, std::string& err);

std::vector<Token> Tokenize(const Model& model, const std::string& text, bool add_special, bool parse_special);

// Registers the model API on svr. While `loaded` says false every endpoint
// answers 503 "Loading model".
void AddChatEndpoints(httplib::Server& svr, const Model& model, std::function<bool()> loaded);

}  // namespace fake_llama
