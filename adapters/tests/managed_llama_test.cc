/*
 * Checks that llamaCommand builds the exact llama-server argument list for each model. The shared
 * flags come from Common, and the model file is joined onto the directory. The Devstral entry adds
 * KV-cache flags and a lower temperature.
 */
#include "adapters/managed_llama.h"

#include <gtest/gtest.h>

#include "adapters/llama_models.h"

namespace {

using adapters::kDevstralModel;
using adapters::kQwen3CoderModel;

// Builds the argument list both models share; only the GGUF path, alias and temperature vary,
// which gives 27 entries in all.
std::vector<std::string> Common(const std::string& gguf, const std::string& model, const std::string& temp) {
  return {"-m", gguf, "--alias", model, "--host", "127.0.0.1", "--port", "40123", "-c", "32768", "-np", "1",
          "-ngl", "99", "--jinja", "--fit", "off", "--no-webui", "--no-context-shift", "--temp", temp, "--top-p",
          "0.8", "--top-k", "20", "--repeat-penalty", "1.05"};
}

TEST(LlamaCommand, ArgumentsPerModel) {
  auto qwen = adapters::llamaCommand("/rt/llama-server", "/m/dir", kQwen3CoderModel, 40123, 32768);
  EXPECT_EQ(qwen.path, "/rt/llama-server");
  EXPECT_EQ(qwen.args, Common("/m/dir/Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf", kQwen3CoderModel, "0.7"));
  EXPECT_EQ(qwen.args.size(), 27u);
  EXPECT_FALSE(qwen.env.has_value());

  // The trailing slash on the directory must not be doubled in the joined model path.
  auto dev = adapters::llamaCommand("/rt/llama-server", "/m/dir/", kDevstralModel, 40123, 32768);
  auto want = Common("/m/dir/Devstral-Small-2-24B-Instruct-2512-Q4_K_M.gguf", kDevstralModel, "0.15");
  want.insert(want.end(), {"--cache-ram", "0", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  EXPECT_EQ(dev.args, want);
}

}  // namespace
