#include "adapters/managed_llama.h"

#include "adapters/llama_models.h"
#include "base/files.h"

namespace adapters {

base::ProcessSpec llamaCommand(const std::string& program, const std::string& dir, const std::string& model,
                               int port, int64_t context) {
  const bool devstral = model == kDevstralModel;
  // An unapproved model never gets here: Prepare has refused it already.
  auto file = llamaModelFile(model);
  base::ProcessSpec cmd;
  cmd.path = program;
  cmd.args = {"-m", base::JoinPath(dir, file.ok() ? *file : std::string()),
              "--alias", model,
              "--host", "127.0.0.1",
              "--port", std::to_string(port),
              "-c", std::to_string(context),
              "-np", "1",
              "-ngl", "99",
              "--jinja",
              "--fit", "off",
              "--no-webui",
              "--no-context-shift",
              "--temp", devstral ? "0.15" : "0.7",
              "--top-p", "0.8",
              "--top-k", "20",
              "--repeat-penalty", "1.05"};
  if (devstral) {
    cmd.args.insert(cmd.args.end(), {"--cache-ram", "0", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  }
  return cmd;
}

}  // namespace adapters
