#pragma once
// The two models the managed llama.cpp runtime serves: their GGUF file
// names, their capacity policies (which contexts may be served and how much
// memory each needs) and the Devstral chat templates, stored as files beside
// the model directory for llama-server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adapters {

inline constexpr char kQwen3CoderModel[] = "qwen3-coder:30b-a3b-instruct-q4_k_m";
inline constexpr char kDevstralModel[] = "devstral-small-2:24b-instruct-2512-q4_k_m";

// One capacity policy as compiled in (JSON text, decoded on every use).
struct llamaCapacityPolicy {
  std::string Model;          // "model"
  int64_t ModelBytes = 0;     // "model_bytes": memory of the weights
  int64_t Overhead = 0;       // "runtime_overhead_bytes"
  int64_t KVBytes = 0;        // "kv_bytes_per_token"
  std::vector<int64_t> Contexts;  // "contexts": the context sizes allowed
};
base::Result<llamaCapacityPolicy> decodeLlamaCapacityPolicy(std::string_view text);

// The compiled policy texts.
const char* qwenCapacityPolicyText();
const char* devstralBaseCapacityPolicyText();
const char* devstralExtendedCapacityPolicyText();

// Bytes of memory the model needs at `context` tokens: weights, runtime
// overhead and the key/value cache.
base::Result<int64_t> LlamaModelMemoryRequired(const std::string& model, int64_t context);
// The same rule over given policy texts, tried in order.
base::Result<int64_t> llamaMemoryRequiredFrom(const std::vector<std::string_view>& policies,
                                              const std::string& model, int64_t context);

// The model's single GGUF file name; "unapproved llama.cpp model" for any
// other name.
base::Result<std::string> llamaModelFile(const std::string& model);

// The Devstral base template (our system-layout prelude, then the
// publisher's template) and the block that replaces the published
// alternation check in the extended template.
const std::string& llamaTemplate();
std::string_view extendedDevstralBlockText();
// The base template with the span between the two marker lines replaced by
// the extended block; the base text itself is untouched.
base::Result<std::string> extendedDevstralTemplate();
base::Result<std::string> spliceExtendedTemplate(std::string_view base, std::string_view block);

// Path of the template file llama-server must use for this model and
// context, materialised beside dir; "" when the model needs none.
base::Result<std::string> llamaTemplateForContext(const std::string& dir, const std::string& model, int64_t context);
// Stores `tmpl` as dir + ".templates/template-<sha256>.jinja" (once; an
// existing copy must match) and removes a legacy copy of the same name
// inside dir. "" for a model without a template. A refusal changes nothing
// on disk.
base::Result<std::string> materializeLlamaTemplate(const std::string& dir, const std::string& model,
                                                   const std::string& tmpl);
// Removes path; a missing file counts as removed.
base::Error removeLegacyTemplate(const std::string& path);

}  // namespace adapters
