/*
 * Tests the llama.cpp model adapters. They cover per-model memory requirements taken from compiled
 * capacity policies, and the approved model file names. They also cover the compiled chat template
 * and its extended Devstral variant, spliced between two marker comments, and the writing of the
 * chosen template into a ".templates" folder beside a model directory. A final fixture renders
 * both templates with a Python Jinja script over one table of conversations. Error texts are
 * compared exactly; filesystem tests take a snapshot of the temporary tree to show that refusals
 * change nothing.
 */
#include "adapters/llama_models.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include "adapters/tests/artifact_test_util.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/testing.h"

namespace {

using namespace adapters_test;
using adapters::kDevstralModel;
using adapters::kQwen3CoderModel;

// Both overloads give "" for success, so expected errors can be compared with an empty string.
std::string ErrText(const base::Error& e) { return base::Text(e); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r.ok() ? "" : base::Text(r.error());
}

// Only the listed contexts are accepted: 8192, 16384 and 32768 for Qwen, plus 49152 for Devstral.
// 8191, 0 and negative contexts are refused. The requirement grows linearly: for Qwen, 8192 to
// 16384 adds 805306368 bytes, which is 98304 bytes per extra token, and 16384 to 32768 adds twice
// that.
TEST(LlamaCapacity, MemoryTable) {
  struct Case {
    std::string model;
    int64_t context;
    int64_t want;     // when err is empty
    std::string err;
  };
  // Copies of the approved names, so cases can add a trailing space to them.
  const std::string qwen = kQwen3CoderModel, dev = kDevstralModel;
  const Case cases[] = {
      {qwen, 8192, 23656963232, ""},
      {qwen, 16384, 24462269600, ""},
      {qwen, 32768, 26072882336, ""},
      {dev, 8192, 19342445728, ""},
      {dev, 16384, 20055477408, ""},
      {dev, 32768, 21481540768, ""},
      {dev, 49152, 22907604128, ""},
      {qwen, 49152, 0, "unsupported llama.cpp context capacity"},
      {qwen, 8191, 0, "unsupported llama.cpp context capacity"},
      {dev, 65536, 0, "unsupported llama.cpp context capacity"},
      {dev, 0, 0, "unsupported llama.cpp context capacity"},
      {dev, -8192, 0, "unsupported llama.cpp context capacity"},
      // Names are exact: anything else is not what the Qwen policy names.
      {"Qwen3-Coder:30b-a3b-instruct-q4_k_m", 8192, 0, "invalid compiled llama.cpp capacity policy"},
      {"DEVSTRAL-SMALL-2:24B-INSTRUCT-2512-Q4_K_M", 49152, 0, "invalid compiled llama.cpp capacity policy"},
      {dev + " ", 8192, 0, "invalid compiled llama.cpp capacity policy"},
      {"llama3.1:8b", 8192, 0, "invalid compiled llama.cpp capacity policy"},
      {"", 8192, 0, "invalid compiled llama.cpp capacity policy"},
  };
  for (const auto& c : cases) {
    // The model name must match exactly; case changes or a trailing space give the policy error,
    // not the context error.
    auto got = adapters::LlamaModelMemoryRequired(c.model, c.context);
    EXPECT_EQ(ErrText(got), c.err) << c.model << " " << c.context;
    if (c.err.empty() && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.model << " " << c.context;
    }
  }
}

// Each policy is a JSON object whose result is model_bytes + runtime_overhead_bytes +
// kv_bytes_per_token × context. The "good" policy gives 10 + 5 + 2 × 8 = 31 for context 8.
TEST(LlamaCapacity, PolicyChecks) {
  const std::string m = "m";
  // Wraps a body in an object naming model "m", the model every case asks for.
  const auto P = [](std::string body) { return "{\"model\":\"m\"," + body + "}"; };
  const std::string good = P(R"("model_bytes":10,"runtime_overhead_bytes":5,"kv_bytes_per_token":2,"contexts":[4,8])");
  struct Case {
    std::string name;
    std::vector<std::string> policies;
    int64_t context;
    int64_t want;
    std::string err;
  };
  const std::string bad = "invalid compiled llama.cpp capacity policy";
  // The second case reaches the later policy because the first lists no 16: 1 + 1 + 1 × 16 = 18.
  // The negative-weights case gives −10 + 5 + 2 × 4 = 3. The overflow case uses 2^62 per token, so
  // times 4 it exceeds int64 and is refused.
  const Case cases[] = {
      {"first listing wins", {good}, 8, 31, ""},
      {"later policy lists it", {good, P(R"("model_bytes":1,"runtime_overhead_bytes":1,"kv_bytes_per_token":1,"contexts":[16])")}, 16, 18, ""},
      // Model bytes are not checked.
      {"negative weights", {P(R"("model_bytes":-10,"runtime_overhead_bytes":5,"kv_bytes_per_token":2,"contexts":[4])")}, 4, 3, ""},
      {"not listed", {good}, 6, 0, "unsupported llama.cpp context capacity"},
      {"undecodable", {"{\"model\":"}, 4, 0, bad},
      {"trailing text", {good + "x"}, 4, 0, bad},
      {"not an object", {"[1]"}, 4, 0, bad},
      {"other model", {R"({"model":"n","model_bytes":1,"runtime_overhead_bytes":1,"kv_bytes_per_token":1,"contexts":[4]})"}, 4, 0, bad},
      {"zero per token", {P(R"("model_bytes":1,"runtime_overhead_bytes":1,"kv_bytes_per_token":0,"contexts":[4])")}, 4, 0, bad},
      {"negative overhead", {P(R"("model_bytes":1,"runtime_overhead_bytes":-1,"kv_bytes_per_token":1,"contexts":[4])")}, 4, 0, bad},
      {"missing overhead", {P(R"("model_bytes":1,"kv_bytes_per_token":1,"contexts":[4])")}, 4, 0, bad},
      {"text number", {P(R"("model_bytes":1,"runtime_overhead_bytes":"1","kv_bytes_per_token":1,"contexts":[4])")}, 4, 0, bad},
      {"fractional context", {P(R"("model_bytes":1,"runtime_overhead_bytes":1,"kv_bytes_per_token":1,"contexts":[4.5])")}, 4, 0, bad},
      {"contexts not a list", {P(R"("model_bytes":1,"runtime_overhead_bytes":1,"kv_bytes_per_token":1,"contexts":4)")}, 4, 0, bad},
      // A bad later policy is found before the context is looked for in it.
      {"bad second policy", {good, "{}"}, 6, 0, bad},
      {"overflow", {P(R"("model_bytes":1,"runtime_overhead_bytes":1,"kv_bytes_per_token":4611686018427387904,"contexts":[4])")}, 4, 0, bad},
  };
  for (const auto& c : cases) {
    // The views point into c.policies, which outlives the call.
    std::vector<std::string_view> views(c.policies.begin(), c.policies.end());
    auto got = adapters::llamaMemoryRequiredFrom(views, m, c.context);
    EXPECT_EQ(ErrText(got), c.err) << c.name;
    if (c.err.empty() && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(LlamaCapacity, ModelFiles) {
  // Only the two exact approved names map to GGUF files; changing case or dropping the tag is
  // refused.
  EXPECT_EQ(*adapters::llamaModelFile(kQwen3CoderModel), "Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(*adapters::llamaModelFile(kDevstralModel), "Devstral-Small-2-24B-Instruct-2512-Q4_K_M.gguf");
  for (const std::string other : {"qwen3-coder:30b-a3b-instruct-Q4_K_M", "devstral-small-2", "", "llama3.1:8b"}) {
    EXPECT_EQ(ErrText(adapters::llamaModelFile(other)), "unapproved llama.cpp model") << other;
  }
}

// These two lines bound the block the extended template replaces. The first opens the published
// alternation check, the second the section after it.
const std::string kFirst = "{#- Checks for alternating user/assistant messages. #}";
const std::string kSecond = "{#- Handle conversation messages. #}";

TEST(LlamaTemplates, BaseTemplateLayout) {
  const std::string& base = adapters::llamaTemplate();
  ASSERT_FALSE(base.empty());
  // The text must end in a newline, which the last-line check below relies on.
  EXPECT_EQ(base.back(), '\n');
  EXPECT_EQ(base.rfind("{#- Diagnostic-only Devstral system-layout adaptation for all-text system messages", 0), 0u);
  // The published part follows the prelude and closes the text.
  EXPECT_NE(base.find("\n{#- Unsloth template fixes #}\n"), std::string::npos);
  // Searching back from size − 2 skips the final newline, so this takes the whole last line.
  EXPECT_EQ(base.substr(base.rfind('\n', base.size() - 2) + 1),
            "{#- Copyright 2025-present Unsloth. Apache 2.0 License. #}\n");
  // Each marker occurs exactly once and in order, the precondition the splice checks.
  EXPECT_EQ(base.find(kFirst), base.rfind(kFirst));
  EXPECT_EQ(base.find(kSecond), base.rfind(kSecond));
  EXPECT_LT(base.find(kFirst), base.find(kSecond));
}

TEST(LlamaTemplates, ExtendedDiffersOnlyBetweenTheMarkers) {
  const std::string base = adapters::llamaTemplate();
  auto ext = adapters::extendedDevstralTemplate();
  ASSERT_TRUE(ext.ok()) << ErrText(ext);
  const size_t first = base.find(kFirst), second = base.find(kSecond);
  const std::string tail = base.substr(second);
  // The extended text is base up to kFirst, then the block, then base from kSecond on.
  EXPECT_EQ(ext->substr(0, first), base.substr(0, first));
  ASSERT_GE(ext->size(), tail.size());
  EXPECT_EQ(ext->substr(ext->size() - tail.size()), tail);
  EXPECT_EQ(ext->substr(first, ext->size() - tail.size() - first), adapters::extendedDevstralBlockText());
  // kFirst lies inside the replaced part, so it must be gone.
  EXPECT_EQ(ext->find(kFirst), std::string::npos) << "the published check is replaced";
  EXPECT_NE(*ext, base);
  // Splicing leaves the base text alone.
  EXPECT_EQ(adapters::llamaTemplate(), base);
}

TEST(LlamaTemplates, SpliceBoundaries) {
  // Markers are tested as whole lines with their newlines, as they stand in the template.
  const std::string a = kFirst + "\n", b = kSecond + "\n";
  struct Case {
    std::string name, base, want, err;
  };
  // The replacement covers kFirst up to but not including kSecond, which is kept. A marker missing
  // or found twice, even inside another line, gives the "changed" error. The markers in reverse
  // order give the "invalid" error.
  const Case cases[] = {
      {"in order", "head\n" + a + "check\n" + b + "tail\n", "head\nBLOCK" + b + "tail\n", ""},
      {"adjacent", a + b, "BLOCK" + b, ""},
      {"first missing", "head\n" + b, "", "compiled template validation boundary changed"},
      {"second missing", a + "tail\n", "", "compiled template validation boundary changed"},
      {"first twice", a + a + b, "", "compiled template validation boundary changed"},
      {"second twice", a + b + b, "", "compiled template validation boundary changed"},
      {"repeated inside a line", a + "x " + kFirst + "\n" + b, "", "compiled template validation boundary changed"},
      {"wrong order", b + "mid\n" + a, "", "invalid compiled template validation boundary"},
  };
  for (const auto& c : cases) {
    auto got = adapters::spliceExtendedTemplate(c.base, "BLOCK");
    EXPECT_EQ(ErrText(got), c.err) << c.name;
    if (c.err.empty() && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Everything under root: kind, mode, size, content digest, link target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The inode is recorded too, so a file replaced by an identical copy still counts as a change.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Iteration errors go to ec and end the walk instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    const std::string p = it->path().string();
    // Entries that can no longer be stat'd are skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) d += " " + base::Sha256Hex(ReadAll(p));
    if (S_ISLNK(st.st_mode)) d += " -> " + std::filesystem::read_symlink(p, ec).string();
    // Keys are relative to root, so snapshots of the same tree compare equal.
    out[p.substr(root.size())] = d;
  }
  return out;
}

// Template files are named by the SHA-256 of their content, as the adapter names them.
std::string TemplateName(const std::string& text) { return "template-" + base::Sha256Hex(text) + ".jinja"; }

TEST(LlamaTemplates, ChoiceByModelAndContext) {
  auto ext = adapters::extendedDevstralTemplate();
  ASSERT_TRUE(ext.ok());
  const std::string base_name = TemplateName(adapters::llamaTemplate()), ext_name = TemplateName(*ext);
  ASSERT_NE(base_name, ext_name);
  struct Case {
    std::string model;
    int64_t context;
    std::string want;  // file name in the template folder, "" for none
    std::string err;
  };
  // Devstral at 49152 gets the extended template; other Devstral contexts, even the unlisted
  // 12345, get the base one. Qwen gets "" and nothing written, and unapproved names are errors
  // with nothing written.
  const Case cases[] = {
      {kDevstralModel, 49152, ext_name, ""},
      {kDevstralModel, 32768, base_name, ""},
      {kDevstralModel, 8192, base_name, ""},
      // The memory check refuses other contexts; the choice only asks
      // whether the extended policy lists it.
      {kDevstralModel, 12345, base_name, ""},
      {kQwen3CoderModel, 32768, "", ""},
      {kQwen3CoderModel, 49152, "", ""},
      {"Devstral-small-2:24b-instruct-2512-q4_k_m", 49152, "", "unapproved llama.cpp model"},
      {"llama3.1:8b", 8192, "", "unapproved llama.cpp model"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The template folder is this path plus ".templates", a sibling of the model directory, not
    // inside it.
    const std::string dir = tmp / "models/sha256-abc";
    auto got = adapters::llamaTemplateForContext(dir, c.model, c.context);
    ASSERT_EQ(ErrText(got), c.err) << c.model << " " << c.context;
    if (!c.err.empty()) {
      EXPECT_TRUE(Listing(tmp.path()).empty()) << c.model;
      continue;
    }
    if (c.want.empty()) {
      EXPECT_EQ(*got, "");
      EXPECT_TRUE(Listing(tmp.path()).empty()) << "nothing is created for " << c.model;
      continue;
    }
    EXPECT_EQ(*got, dir + ".templates/" + c.want);
    EXPECT_EQ(ReadAll(*got), c.want == ext_name ? *ext : adapters::llamaTemplate());
    // The file is 0600 and the folder 0700, whatever the process umask leaves for other files.
    EXPECT_EQ(ModeOf(*got), 0600u);
    EXPECT_EQ(ModeOf(dir + ".templates"), 0700u);
    EXPECT_EQ(Listing(dir + ".templates"), std::vector<std::string>{c.want}) << "no temporary file is left";
    EXPECT_FALSE(Exists(dir)) << "the model directory itself is not made";
  }
}

TEST(LlamaTemplates, MaterialiseWritesOnceAndRetiresTheLegacyCopy) {
  const std::string tmpl = adapters::llamaTemplate();
  const std::string name = TemplateName(tmpl);
  TempDir tmp;
  const std::string dir = tmp / "models/m";
  // A copy under the content name inside the model directory is the legacy location that the call
  // must retire.
  WriteFile(dir + "/" + name, tmpl);
  WriteFile(dir + "/model.gguf", "weights");

  auto first = adapters::materializeLlamaTemplate(dir, kDevstralModel, tmpl);
  ASSERT_TRUE(first.ok()) << ErrText(first);
  EXPECT_EQ(*first, dir + ".templates/" + name);
  EXPECT_EQ(ReadAll(*first), tmpl);
  // After the first call the legacy copy is removed and only the weights remain in the model
  // directory.
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"model.gguf"});

  struct stat before, after;
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  auto second = adapters::materializeLlamaTemplate(dir, kDevstralModel, tmpl);
  ASSERT_TRUE(second.ok()) << ErrText(second);
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  // Same inode and modification time show a matching file already in place is kept, not rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino) << "a file in place is not written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A trailing "/" still puts the folder beside the model directory.
  auto slash = adapters::materializeLlamaTemplate(dir + "/", kDevstralModel, tmpl);
  ASSERT_TRUE(slash.ok()) << ErrText(slash);
  EXPECT_EQ(*slash, *first);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"model.gguf"});
}

TEST(LlamaTemplates, MaterialiseRefusalsLeaveTheDiskUnchanged) {
  const std::string tmpl = "{#- a template #}\n";
  const std::string name = TemplateName(tmpl);
  struct Case {
    std::string name;
    std::function<void(const std::string& root, const std::string& dir)> setup;
    std::string err;  // exact text, or a prefix when it ends in '*'
    bool needs_permissions = false;  // root reads and writes through modes
  };
  // Same length as the template but different bytes, so a length check passes and only the content
  // comparison can fail.
  const std::string other(tmpl.size(), 'x');
  // By these cases, a legacy copy of the wrong length or kind is "invalid", while one of the right
  // length with other or unreadable bytes is an "integrity mismatch". The same split holds for the
  // target file. A valid legacy copy stays when the target check fails.
  const Case cases[] = {
      {"model directory is a file", [&](auto&, auto& dir) { WriteFile(dir, "x"); }, "invalid model directory"},
      {"model directory is a link",
       [&](auto& root, auto& dir) {
         std::filesystem::create_directories(root + "/real");
         std::filesystem::create_symlink(root + "/real", dir);
       },
       "invalid model directory"},
      {"legacy copy is a folder",
       [&](auto&, auto& dir) { std::filesystem::create_directories(dir + "/" + name); },
       "invalid legacy compiled template file"},
      {"legacy copy is a link",
       [&](auto& root, auto& dir) {
         WriteFile(root + "/elsewhere", tmpl);
         std::filesystem::create_directories(dir);
         std::filesystem::create_symlink(root + "/elsewhere", dir + "/" + name);
       },
       "invalid legacy compiled template file"},
      {"legacy copy of another length", [&](auto&, auto& dir) { WriteFile(dir + "/" + name, tmpl + "x"); },
       "invalid legacy compiled template file"},
      {"legacy copy of the right length, other bytes", [&](auto&, auto& dir) { WriteFile(dir + "/" + name, other); },
       "legacy compiled template integrity mismatch"},
      {"legacy copy unreadable", [&](auto&, auto& dir) { WriteFile(dir + "/" + name, tmpl, 0000); },
       "legacy compiled template integrity mismatch", true},
      {"template folder is a link to a real folder",
       [&](auto& root, auto& dir) {
         std::filesystem::create_directories(dir);
         std::filesystem::create_directories(root + "/real");
         std::filesystem::create_symlink(root + "/real", dir + ".templates");
       },
       "invalid template directory"},
      {"template folder is a file",
       [&](auto&, auto& dir) {
         std::filesystem::create_directories(dir);
         WriteFile(dir + ".templates", "x");
       },
       "mkdir *"},
      {"target is a folder",
       [&](auto&, auto& dir) { std::filesystem::create_directories(dir + ".templates/" + name); },
       "invalid compiled template file"},
      {"target is a link to the right content",
       [&](auto& root, auto& dir) {
         WriteFile(root + "/elsewhere", tmpl);
         std::filesystem::create_directories(dir + ".templates");
         std::filesystem::create_symlink(root + "/elsewhere", dir + ".templates/" + name);
       },
       "invalid compiled template file"},
      {"target with other content", [&](auto&, auto& dir) { WriteFile(dir + ".templates/" + name, other); },
       "compiled template integrity mismatch"},
      {"target longer than the template", [&](auto&, auto& dir) { WriteFile(dir + ".templates/" + name, tmpl + "\n"); },
       "compiled template integrity mismatch"},
      {"template folder not writable",
       [&](auto&, auto& dir) {
         std::filesystem::create_directories(dir + ".templates");
         ::chmod((dir + ".templates").c_str(), 0500);
       },
       "create *", true},
      // A valid legacy copy is left in place when a later step refuses.
      {"valid legacy copy, target differs",
       [&](auto&, auto& dir) {
         WriteFile(dir + "/" + name, tmpl);
         WriteFile(dir + ".templates/" + name, other);
       },
       "compiled template integrity mismatch"},
  };
  for (const auto& c : cases) {
    // Permission cases are skipped as root, since root reads and writes regardless of mode bits.
    if (c.needs_permissions && ::geteuid() == 0) continue;
    TempDir tmp;
    const std::string dir = tmp / "models/m";
    std::filesystem::create_directories(tmp / "models");
    c.setup(tmp.path(), dir);
    const auto before = Snapshot(tmp.path());
    auto got = adapters::materializeLlamaTemplate(dir, kDevstralModel, tmpl);
    ASSERT_FALSE(got.ok()) << c.name;
    // A trailing '*' turns the expectation into a prefix match, for messages that carry system
    // error detail.
    if (c.err.back() == '*') {
      EXPECT_EQ(ErrText(got).rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << c.name << ": " << ErrText(got);
    } else {
      EXPECT_EQ(ErrText(got), c.err) << c.name;
    }
    // A refusal must leave every path, mode, size, inode and content exactly as the setup made it.
    EXPECT_EQ(Snapshot(tmp.path()), before) << c.name;
    ::chmod((dir + ".templates").c_str(), 0700);
  }
}

TEST(LlamaTemplates, UnapprovedOrTemplateFreeModelsTouchNothing) {
  for (const std::string& model : {std::string(kQwen3CoderModel), std::string("other:1b")}) {
    TempDir tmp;
    const std::string dir = tmp / "m";
    // Even a model directory that would be refused is not looked at.
    WriteFile(dir, "not a folder");
    auto got = adapters::materializeLlamaTemplate(dir, model, "t");
    // Qwen needs no template and gets "", unknown models are refused, and in both cases the model
    // check comes before any disk access.
    if (model == kQwen3CoderModel) {
      ASSERT_TRUE(got.ok()) << ErrText(got);
      EXPECT_EQ(*got, "");
    } else {
      EXPECT_EQ(ErrText(got), "unapproved llama.cpp model");
    }
    EXPECT_EQ(Listing(tmp.path()), std::vector<std::string>{"m"});
  }
}

TEST(LlamaTemplates, RemoveLegacyTemplate) {
  TempDir tmp;
  WriteFile(tmp / "t", "x");
  // Removing a file that is already gone counts as success. A non-empty directory is an error.
  EXPECT_EQ(ErrText(adapters::removeLegacyTemplate(tmp / "t")), "");
  EXPECT_FALSE(Exists(tmp / "t"));
  EXPECT_EQ(ErrText(adapters::removeLegacyTemplate(tmp / "t")), "") << "already gone counts as removed";
  std::filesystem::create_directories(tmp / "d/x");
  EXPECT_NE(ErrText(adapters::removeLegacyTemplate(tmp / "d")), "");
}

}  // namespace

// Renders the compiled templates with Python's Jinja (the engine
// llama-server's follows) over one table of conversations.
class TemplateRendering : public ::testing::Test {
 protected:
  // One result per conversation: the text, or "error: " + the message.
  std::vector<std::string> Render(const std::string& tmpl, const std::vector<base::json::Value>& cases) {
    // The request is a JSON object with the template path and one {messages} entry per
    // conversation, sent on the script's standard input.
    TempDir tmp;
    WriteFile(tmp / "t.jinja", tmpl);
    base::json::Value req = base::json::Value::object();
    req["template"] = tmp / "t.jinja";
    req["cases"] = base::json::Value::array();
    for (const auto& m : cases) req["cases"].push_back({{"messages", m}});
    base::ProcessSpec cmd;
    // Debian's interpreter, whose Jinja the bootstrap installs.
    cmd.path = "/usr/bin/python3";
    cmd.args = {testing_support::SourceDir() + "/testing/llama_release/render_chat_template.py"};
    base::RunOptions opts;
    opts.stdin_data = req.dump();
    auto run = base::RunProcess(base::Context::Background(), cmd, opts);
    std::vector<std::string> out;
    // Any failure records a non-fatal failure and returns an empty vector, which the size
    // assertions in the test then catch.
    if (!run.ok() || run->exit_code != 0) {
      ADD_FAILURE() << "renderer failed: " << (run.ok() ? run->err : ErrText(run));
      return out;
    }
    // The script answers with one JSON entry per case, in order, carrying either "error" or
    // "text".
    for (const auto& r : base::json::Value::parse(run->out)) {
      out.push_back(r.contains("error") ? "error: " + r["error"].get<std::string>() : r["text"].get<std::string>());
    }
    return out;
  }
};

TEST_F(TemplateRendering, PreludeAndExtendedBlock) {
  using J = base::json::Value;
  // Builds a message; content may be a string, an array of typed blocks, or null.
  const auto M = [](const char* role, J content) { return J{{"role", role}, {"content", std::move(content)}}; };
  const auto Text = [](const char* t) { return J{{"type", "text"}, {"text", t}}; };
  // An assistant message with empty content and one tool call whose arguments are a JSON string.
  const J call = J{{"role", "assistant"},
                   {"content", ""},
                   {"tool_calls", J::array({J{{"id", "c1"},
                                              {"type", "function"},
                                              {"function", {{"name", "read"}, {"arguments", R"({"path":"a"})"}}}}})}};
  // The rendered prefix when a system message with text S is given.
  const std::string sys = "<s>[SYSTEM_PROMPT]S[/SYSTEM_PROMPT]";
  // The published alternation error, as the renderer reports it.
  const std::string alternation =
      "error: After the optional system message, conversation roles must alternate user and assistant roles except "
      "for tool calls and results.";
  // Render of a user turn, the tool call and its result, which the continuation cases build on.
  const std::string tool_turn = "[INST]fix[/INST][TOOL_CALLS]read[ARGS]{\"path\":\"a\"}</s>[TOOL_RESULTS]data[/TOOL_RESULTS]";
  struct Case {
    std::string name;
    J messages;
    std::string base, extended;  // expected text after the default system prompt when none is given
  };
  // By these cases, system messages anywhere are gathered, in order and joined by blank lines,
  // into one system prompt. Leading adjacent user messages are merged the same way. Only the
  // extended template lets one user message follow a tool result, and a second one still fails the
  // alternation check.
  const std::vector<Case> cases = {
      {"system messages gathered in order, dropped where they stood",
       J::array({M("system", "A"), M("user", "hi"), M("system", J::array({Text("B"), Text("C")})), M("assistant", "ok"),
                 M("system", "D")}),
       "<s>[SYSTEM_PROMPT]A\n\nBC\n\nD[/SYSTEM_PROMPT][INST]hi[/INST]ok</s>", ""},
      {"an empty system text still makes a system message", J::array({M("system", ""), M("user", "hi")}),
       "<s>[SYSTEM_PROMPT][/SYSTEM_PROMPT][INST]hi[/INST]", ""},
      {"system block of another type", J::array({M("system", J::array({Text("A"), J{{"type", "image_url"}}})), M("user", "x")}),
       "error: Diagnostic profile requires text system content.", ""},
      {"system content absent", J::array({J{{"role", "system"}}, M("user", "x")}),
       "error: Diagnostic profile requires text system content.", ""},
      {"system content null", J::array({M("system", nullptr), M("user", "x")}),
       "error: Diagnostic profile requires text system content.", ""},
      {"adjacent user messages merged",
       J::array({M("system", "S"), M("user", "a"), M("user", "b"), M("user", "c"), M("assistant", "r"), M("user", "d")}),
       sys + "[INST]a\n\nb\n\nc[/INST]r</s>[INST]d[/INST]", ""},
      {"a system message between users does not separate them",
       J::array({M("user", "a"), M("system", "S"), M("user", "b")}), sys + "[INST]a\n\nb[/INST]", ""},
      {"no system message keeps the default prompt", J::array({M("user", "a"), M("user", "b")}),
       "[INST]a\n\nb[/INST]", ""},
      {"adjacent users after a reply are left to the alternation check",
       J::array({M("system", "S"), M("user", "a"), M("assistant", "r"), M("user", "b"), M("user", "c")}), alternation, ""},
      {"adjacent user content must be text",
       J::array({M("system", "S"), M("user", J::array({Text("a")})), M("user", "b")}),
       "error: Diagnostic profile requires text adjacent user content.", ""},
      {"a single user message may use text blocks", J::array({M("system", "S"), M("user", J::array({Text("a")}))}),
       sys + "[INST]a[/INST]", ""},
      {"assistant first", J::array({M("system", "S"), M("assistant", "r")}), alternation, ""},
      {"user after a tool result continues the turn",
       J::array({M("system", "S"), M("user", "fix"), call, M("tool", "data"), M("user", "compact")}), alternation,
       sys + tool_turn + "[INST]compact[/INST]"},
      {"continuation, then the assistant answers",
       J::array({M("system", "S"), M("user", "fix"), call, M("tool", "data"), M("user", "compact"), M("assistant", "done"),
                 M("user", "next")}),
       alternation, sys + tool_turn + "[INST]compact[/INST]done</s>[INST]next[/INST]"},
      {"a second user message after the continuation",
       J::array({M("system", "S"), M("user", "fix"), call, M("tool", "data"), M("user", "compact"), M("user", "more")}),
       alternation, alternation},
      {"a tool result seen before merging stops the merge",
       J::array({M("system", "S"), M("user", "a"), M("tool", "t"), M("user", "b")}), alternation,
       sys + "[INST]a[/INST][TOOL_RESULTS]t[/TOOL_RESULTS][INST]b[/INST]"},
      {"a system message after the tool result keeps the turn open",
       J::array({M("user", "fix"), call, M("tool", "data"), M("system", "S"), M("user", "compact")}), alternation,
       sys + tool_turn + "[INST]compact[/INST]"},
      {"plain alternation is unchanged",
       J::array({M("system", "S"), M("user", "a"), M("assistant", "b"), M("user", "c")}),
       sys + "[INST]a[/INST]b</s>[INST]c[/INST]", ""},
  };
  std::vector<J> conversations;
  for (const auto& c : cases) conversations.push_back(c.messages);
  auto ext = adapters::extendedDevstralTemplate();
  ASSERT_TRUE(ext.ok());
  const auto base_out = Render(adapters::llamaTemplate(), conversations);
  const auto ext_out = Render(*ext, conversations);
  ASSERT_EQ(base_out.size(), cases.size());
  ASSERT_EQ(ext_out.size(), cases.size());
  // The default prompt ends at the first closing system tag; the remainder is what the cases
  // compare.
  const std::string default_end = "[/SYSTEM_PROMPT]";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The extended template differs only where a case says so.
    const std::string want_ext = c.extended.empty() ? c.base : c.extended;
    for (const auto& [got, want, which] :
         {std::tuple{base_out[i], c.base, "base"}, std::tuple{ext_out[i], want_ext, "extended"}}) {
      std::string shown = got;
      // An expectation starting with neither "<s>" nor "error: " means no system message was
      // given. The output must then begin with the default Devstral prompt, which is cut off
      // before comparing.
      if (want.rfind("<s>", 0) != 0 && want.rfind("error: ", 0) != 0) {
        // The default system prompt (with today's date) comes first.
        ASSERT_EQ(got.rfind("<s>[SYSTEM_PROMPT]You are Devstral", 0), 0u) << c.name << " " << which << ": " << got;
        shown = got.substr(got.find(default_end) + default_end.size());
      }
      EXPECT_EQ(shown, want) << c.name << " (" << which << ")";
    }
  }
}
