#pragma once
// The llama-server command line as the fake understands it: the options the
// device agent passes, with llama-server's defaults. An option the real
// program does not know is refused the same way.
#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

struct Args {
  std::string model;          // -m
  std::string alias;          // --alias ("" means the model file's name)
  std::string host = "127.0.0.1";
  int port = 8080;
  int ctx = 4096;             // -c (0: the model's own, 4096 here)
  int parallel = 4;           // -np
  int gpu_layers = -1;        // -ngl
  bool jinja = false;
  std::string fit = "on";
  bool webui = true;
  bool context_shift = true;
  double temp = 0.8, top_p = 0.95, repeat_penalty = 1.0;
  int top_k = 40;
  int cache_ram = 8192;
  std::string cache_type_k = "f16", cache_type_v = "f16";
  std::string chat_template_file;
  bool version = false;       // --version
  std::vector<std::string> argv;  // as given, program first
};

// Parses argv; on failure returns nullopt and sets err to llama-server's
// message.
std::optional<Args> ParseArgs(int argc, char** argv, std::string& err);

}  // namespace fake_llama
