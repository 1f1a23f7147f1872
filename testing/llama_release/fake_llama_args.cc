/*
 * Turns a llama-server command line into Args: options that take a value map to setters bound to
 * one field of a local Args, and bare flags map to actions. One pass over argv stops at the first
 * unknown option, missing value or refused value, leaving llama-server's wording in err. Defaults
 * come from Args itself; only -c 0 and a non-positive -np are replaced afterwards.
 */
#include "testing/llama_release/fake_llama_args.h"

#include <cstdlib>
#include <functional>
#include <map>

namespace fake_llama {

namespace {

// Only a whole base-10 number from -2147483647 to 2147483647 passes; "" and "12x" fail.
bool ToInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < -2147483647L || v > 2147483647L) return false;
  out = static_cast<int>(v);
  return true;
}

// The whole string must be read: "0.5" passes, "0.5s" fails.
bool ToDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return *end == '\0';
}

}  // namespace

std::optional<Args> ParseArgs(int argc, char** argv, std::string& err) {
  Args a;
  for (int i = 0; i < argc; ++i) a.argv.push_back(argv[i]);
  using Setter = std::function<bool(const std::string&)>;
  // Each setter holds a reference into a, so the maps can only be used while a lives, which is
  // within this call.
  const auto Int = [](int& field) -> Setter { return [&field](const std::string& v) { return ToInt(v, field); }; };
  const auto Real = [](double& field) -> Setter {
    return [&field](const std::string& v) { return ToDouble(v, field); };
  };
  const auto Text = [](std::string& field) -> Setter {
    return [&field](const std::string& v) {
      field = v;
      return true;
    };
  };
  const auto OneOf = [](std::string& field, std::vector<std::string> allowed) -> Setter {
    return [&field, allowed](const std::string& v) {
      for (const auto& x : allowed) {
        if (v == x) {
          field = v;
          return true;
        }
      }
      return false;
    };
  };
  const std::vector<std::string> cache_types = {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"};
  const std::map<std::string, Setter> valued = {
      {"-m", Text(a.model)}, {"--model", Text(a.model)},
      {"-a", Text(a.alias)}, {"--alias", Text(a.alias)},
      {"--host", Text(a.host)}, {"--port", Int(a.port)},
      {"-c", Int(a.ctx)}, {"--ctx-size", Int(a.ctx)},
      {"-np", Int(a.parallel)}, {"--parallel", Int(a.parallel)},
      {"-ngl", Int(a.gpu_layers)}, {"--gpu-layers", Int(a.gpu_layers)}, {"--n-gpu-layers", Int(a.gpu_layers)},
      {"-fit", OneOf(a.fit, {"on", "off"})}, {"--fit", OneOf(a.fit, {"on", "off"})},
      {"--temp", Real(a.temp)}, {"--top-p", Real(a.top_p)}, {"--top-k", Int(a.top_k)},
      {"--repeat-penalty", Real(a.repeat_penalty)},
      {"-cram", Int(a.cache_ram)}, {"--cache-ram", Int(a.cache_ram)},
      {"-ctk", OneOf(a.cache_type_k, cache_types)}, {"--cache-type-k", OneOf(a.cache_type_k, cache_types)},
      {"-ctv", OneOf(a.cache_type_v, cache_types)}, {"--cache-type-v", OneOf(a.cache_type_v, cache_types)},
      {"--chat-template-file", Text(a.chat_template_file)},
  };
  const std::map<std::string, std::function<void()>> flags = {
      {"--jinja", [&] { a.jinja = true; }},
      {"--no-jinja", [&] { a.jinja = false; }},
      {"--no-webui", [&] { a.webui = false; }},
      {"--no-context-shift", [&] { a.context_shift = false; }},
      {"--context-shift", [&] { a.context_shift = true; }},
      {"--version", [&] { a.version = true; }},
  };
  // Starts at 1 to skip the program name. Flags are tried first and take no value; lookups are
  // exact, so "--port=8080" is an invalid argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (auto f = flags.find(arg); f != flags.end()) {
      f->second();
      continue;
    }
    auto v = valued.find(arg);
    if (v == valued.end()) {
      err = "error: invalid argument: " + arg;
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      err = "error: expected value for argument " + arg;
      return std::nullopt;
    }
    // The next word is taken as the value even if it looks like an option: "-m --jinja" sets the
    // model to "--jinja".
    const std::string value = argv[++i];
    if (!v->second(value)) {
      err = "error while handling argument \"" + arg + "\": invalid value " + value;
      return std::nullopt;
    }
  }
  // -c 0 stands for the model's own size, taken as 4096; a -np of 0 or less becomes 4, so
  // SlotContext never divides by zero.
  if (a.ctx == 0) a.ctx = 4096;
  if (a.parallel <= 0) a.parallel = 4;
  return a;
}

}  // namespace fake_llama
