/*
 * Supplies the model-specific facts the llama.cpp runtime needs: the GGUF file of each approved
 * model, memory needs from compiled capacity policies, and the chat template file Devstral is
 * served with. Policy texts are decoded on each use by decodeLlamaCapacityPolicy and summed by
 * llamaMemoryRequiredFrom. For Devstral, llamaTemplateForContext picks the base template or, for
 * extended contexts, the base with its alternation check replaced by a compiled block.
 * materializeLlamaTemplate stores the chosen text under a content-derived name in a directory
 * beside the model directory, checks any existing copy and then removes a same-named copy inside
 * the model directory.
 */
#include "adapters/llama_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/system/system.h"

namespace adapters {

const char* llamaTemplateText();     // generated: prelude + published template
const char* extendedDevstralBlock();  // generated: our alternation block

namespace {

base::Error Msg(const char* text) { return base::NewError(text); }

// Lines bounding the replaced span: the splice keeps text up to the first marker and from the
// second marker on.
constexpr std::string_view kAlternationMarker = "{#- Checks for alternating user/assistant messages. #}";
constexpr std::string_view kConversationMarker = "{#- Handle conversation messages. #}";

// Every position of `marker` in text; a marker repeated anywhere, even
// inside another line, makes the boundary ambiguous.
std::vector<size_t> Occurrences(std::string_view text, std::string_view marker) {
  std::vector<size_t> at;
  // Searching again from pos + 1 also finds overlapping repeats.
  for (size_t pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + 1)) {
    at.push_back(pos);
  }
  return at;
}

// The template matches what is at path: one byte more is read, so a longer
// file never matches. What replaced the file since it was looked at (a link,
// a FIFO) is refused, never followed or waited on.
base::Result<bool> SameContent(const std::string& path, const std::string& tmpl) {
  auto got = base::ReadRegularFile(path, tmpl.size() + 1, /*follow_links=*/false);
  if (!got.ok()) return got.error();
  return *got == tmpl;
}

// Writes tmpl to a temporary file in dir, synced, and moves it to target
// without replacing anything; the temporary file never outlives the call.
base::Error WriteTemplate(const std::string& dir, const std::string& target, const std::string& tmpl) {
  std::string tmp = dir + "/.template-XXXXXX";
  // mkostemp creates the file exclusively under a unique name, so concurrent writers never share a
  // temporary file.
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("create", dir, errno);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmp};
  // Narrowed to 0600 before any content is written.
  if (::fchmod(fd.get(), 0600) != 0) return base::ErrnoError("chmod", tmp, errno);
  if (auto e = base::WriteAll(fd.get(), tmpl, tmp)) return e;
  // Synced before the rename so target never names a file whose data is not yet stored.
  if (::fsync(fd.get()) != 0) return base::ErrnoError("sync", tmp, errno);
  if (::close(fd.release()) != 0) return base::ErrnoError("close", tmp, errno);
  base::Error moved = platform::RenameNoReplace(tmp, target);
  // The file now lives under target, so the cleanup is disarmed and must not unlink the temporary
  // name.
  if (!moved) {
    cleanup.path.clear();
    return nullptr;
  }
  // Failures other than an existing target are returned as they are, and the temporary file is
  // unlinked on the way out.
  if (base::ErrnoOf(moved) != EEXIST) return moved;
  // Another materialisation won the race: its file must be this template.
  auto same = SameContent(target, tmpl);
  if (!same.ok()) return same.error();
  return *same ? nullptr : Msg("compiled template integrity mismatch");
}

}  // namespace

// Each policy's memory is model_bytes + runtime_overhead_bytes + context × kv_bytes_per_token for
// its listed contexts.
const char* qwenCapacityPolicyText() {
  return R"({"model":"qwen3-coder:30b-a3b-instruct-q4_k_m","model_bytes":18556689568,)"
         R"("runtime_overhead_bytes":4294967296,"kv_bytes_per_token":98304,"contexts":[8192,16384,32768]})";
}

const char* devstralBaseCapacityPolicyText() {
  return R"({"model":"devstral-small-2:24b-instruct-2512-q4_k_m","model_bytes":14334446752,)"
         R"("runtime_overhead_bytes":4294967296,"kv_bytes_per_token":87040,"contexts":[8192,16384,32768]})";
}

// The extended Devstral policy allows only the 49152-token context, which also selects the
// extended template.
const char* devstralExtendedCapacityPolicyText() {
  return R"({"model":"devstral-small-2:24b-instruct-2512-q4_k_m","model_bytes":14334446752,)"
         R"("runtime_overhead_bytes":4294967296,"kv_bytes_per_token":87040,"contexts":[49152]})";
}

// The four scalar fields are required; "contexts" may be missing or null, giving an empty list,
// and otherwise must be an array of integers within int64 range.
base::Result<llamaCapacityPolicy> decodeLlamaCapacityPolicy(std::string_view text) {
  const auto invalid = [] { return Msg("invalid compiled llama.cpp capacity policy"); };
  auto v = base::json::ParseExact(text);
  if (!v.ok() || !v->is_object()) return invalid();
  llamaCapacityPolicy p;
  if (!base::json::GetString(*v, "model", p.Model) || !base::json::GetInt(*v, "model_bytes", p.ModelBytes) ||
      !base::json::GetInt(*v, "runtime_overhead_bytes", p.Overhead) ||
      !base::json::GetInt(*v, "kv_bytes_per_token", p.KVBytes)) {
    return invalid();
  }
  auto contexts = v->find("contexts");
  if (contexts != v->end() && !contexts->is_null()) {
    if (!contexts->is_array()) return invalid();
    for (const auto& c : *contexts) {
      // An unsigned value above INT64_MAX does not fit int64_t, so it is refused.
      if (!c.is_number_integer() || (c.is_number_unsigned() && c.get<uint64_t>() > INT64_MAX)) return invalid();
      p.Contexts.push_back(c.get<int64_t>());
    }
  }
  return p;
}

base::Result<int64_t> llamaMemoryRequiredFrom(const std::vector<std::string_view>& policies,
                                              const std::string& model, int64_t context) {
  for (std::string_view text : policies) {
    auto p = decodeLlamaCapacityPolicy(text);
    // Each policy reached in order must decode, name this model and have positive KV and overhead
    // values; policies after the matching one are not checked.
    if (!p.ok() || p->Model != model || p->KVBytes <= 0 || p->Overhead <= 0) {
      return Msg("invalid compiled llama.cpp capacity policy");
    }
    // A policy without this context is skipped; when none has it, the unsupported error follows.
    if (std::find(p->Contexts.begin(), p->Contexts.end(), context) == p->Contexts.end()) continue;
    int64_t kv = 0, total = 0;
    // Qwen at 32768: kv = 32768 × 98304 = 3221225472, total = 18556689568 + 4294967296 + kv =
    // 26072882336; overflow in any step counts as an invalid policy.
    if (__builtin_mul_overflow(context, p->KVBytes, &kv) || __builtin_add_overflow(p->ModelBytes, p->Overhead, &total) ||
        __builtin_add_overflow(total, kv, &total)) {
      return Msg("invalid compiled llama.cpp capacity policy");
    }
    return total;
  }
  return Msg("unsupported llama.cpp context capacity");
}

base::Result<int64_t> LlamaModelMemoryRequired(const std::string& model, int64_t context) {
  // Devstral tries the base policy and then the extended one; every other name uses the Qwen
  // policy, which fails on the model mismatch unless the name is Qwen's.
  if (model == kDevstralModel) {
    return llamaMemoryRequiredFrom({devstralBaseCapacityPolicyText(), devstralExtendedCapacityPolicyText()}, model,
                                   context);
  }
  return llamaMemoryRequiredFrom({qwenCapacityPolicyText()}, model, context);
}

base::Result<std::string> llamaModelFile(const std::string& model) {
  if (model == kQwen3CoderModel) return std::string("Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf");
  if (model == kDevstralModel) return std::string("Devstral-Small-2-24B-Instruct-2512-Q4_K_M.gguf");
  return Msg("unapproved llama.cpp model");
}

const std::string& llamaTemplate() {
  // Built once on first use and shared by every later call.
  static const std::string text = llamaTemplateText();
  return text;
}

std::string_view extendedDevstralBlockText() { return extendedDevstralBlock(); }

base::Result<std::string> spliceExtendedTemplate(std::string_view base, std::string_view block) {
  auto first = Occurrences(base, kAlternationMarker);
  auto second = Occurrences(base, kConversationMarker);
  // Each marker must appear exactly once, the alternation marker first, or no splice is made.
  if (first.size() != 1 || second.size() != 1) return Msg("compiled template validation boundary changed");
  if (second[0] <= first[0]) return Msg("invalid compiled template validation boundary");
  std::string out;
  out.reserve(base.size() + block.size());
  // With markers at 100 and 400, bytes 0 to 99 stay, the block follows, and the text from offset
  // 400 on, the conversation marker included, ends the result.
  out.append(base.substr(0, first[0]));
  out.append(block);
  out.append(base.substr(second[0]));
  return out;
}

base::Result<std::string> extendedDevstralTemplate() {
  return spliceExtendedTemplate(llamaTemplate(), extendedDevstralBlockText());
}

base::Result<std::string> llamaTemplateForContext(const std::string& dir, const std::string& model, int64_t context) {
  // Only Devstral gets a template; for other names materialize returns "" or the unapproved-model
  // error.
  if (model != kDevstralModel) return materializeLlamaTemplate(dir, model, llamaTemplate());
  auto extended = decodeLlamaCapacityPolicy(devstralExtendedCapacityPolicyText());
  if (!extended.ok()) return extended.error();
  const auto& contexts = extended->Contexts;
  // Contexts outside the extended policy, such as 16384, use the base template, while 49152 uses
  // the extended one.
  if (std::find(contexts.begin(), contexts.end(), context) == contexts.end()) {
    return materializeLlamaTemplate(dir, model, llamaTemplate());
  }
  auto tmpl = extendedDevstralTemplate();
  if (!tmpl.ok()) return tmpl.error();
  return materializeLlamaTemplate(dir, model, *tmpl);
}

base::Result<std::string> materializeLlamaTemplate(const std::string& dir_in, const std::string& model,
                                                   const std::string& tmpl) {
  // Unapproved names fail first; approved models other than Devstral need no template file.
  if (auto file = llamaModelFile(model); !file.ok()) return file.error();
  if (model != kDevstralModel) return std::string();

  // A trailing "/" would put the ".templates" sibling inside the model
  // directory, which must hold exactly the manifest's files.
  const std::string dir = base::CleanPath(dir_in);
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Msg("invalid model directory");
  } else if (errno != ENOENT) {
    return base::ErrnoError("lstat", dir, errno);
  }

  // The name depends only on the template text, so the same text always maps to the same file.
  const std::string name = "template-" + base::Sha256Hex(tmpl) + ".jinja";

  const std::string legacy = dir + "/" + name;
  // A same-named copy inside dir must be a regular file matching tmpl exactly, or the call refuses
  // before anything is created.
  if (::lstat(legacy.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(tmpl.size())) {
      return Msg("invalid legacy compiled template file");
    }
    auto same = SameContent(legacy, tmpl);
    if (!same.ok() || !*same) return Msg("legacy compiled template integrity mismatch");
  } else if (errno != ENOENT) {
    return base::ErrnoError("lstat", legacy, errno);
  }

  // A sibling of dir, not a child: "/m/dev" gives "/m/dev.templates".
  const std::string templates = dir + ".templates";
  if (auto e = base::MkdirAll(templates, 0700)) return e;
  // Checked with lstat so a symlink in place of the directory is refused.
  if (::lstat(templates.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Msg("invalid template directory");

  const std::string target = templates + "/" + name;
  bool in_place = false;
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Msg("invalid compiled template file");
    auto same = SameContent(target, tmpl);
    // A file that vanished between lstat and the read is written anew; any other read error is
    // returned.
    if (same.ok()) {
      if (!*same) return Msg("compiled template integrity mismatch");
      in_place = true;
    } else if (!base::IsNotExist(same.error())) {
      return same.error();
    }
  } else if (errno != ENOENT) {
    return base::ErrnoError("lstat", target, errno);
  }
  if (!in_place) {
    if (auto e = WriteTemplate(templates, target, tmpl)) return e;
  }
  // The copy inside dir is removed only after the stored copy is in place.
  if (auto e = removeLegacyTemplate(legacy)) return e;
  return target;
}

base::Error removeLegacyTemplate(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", path, errno);
  return nullptr;
}

}  // namespace adapters
