/*
 * Tests how an approved llama.cpp plan becomes a managed runtime. Each table case builds a plan
 * for a model, a context and an architecture, applies one edit, and compares the exact error text,
 * or none, that managedLlamaRuntimeFor returns. Further tests check the fields of the adapter
 * built from an accepted plan under a temporary HOME, the refusal when HOME is unset, and that
 * release data with empty pinned digests matches no identity. Two final tests check the memory
 * budget rule of llamaBudgetFrom and llamaAvailableBudget. Tests that read HOME point it at a
 * fresh temporary folder, so the table can check that nothing was written there.
 */
#include "device-agent/llama_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "adapters/managed_llama.h"
#include "adapters/model_fetch.h"
#include "base/crypto.h"
#include "base/files.h"
#include "device-agent/tests/files_fixture.h"
#include "device-agent/tests/plan_fixture.h"
#include "testing/testing.h"

namespace deviceagent {
namespace {

using adapters::kDevstralModel;
using adapters::kQwen3CoderModel;
using base::json::Value;
using deviceagent_test::Configuration;
using deviceagent_test::LlamaPlan;
using deviceagent_test::ScopedEnv;
using deviceagent_test::TempDir;

// Expected error texts, compared whole against base::Text of the returned error; kPlatform is what
// either architecture gives for a plan shaped for the other path or edited away from it.
const std::string kPlatform = "this device requires its own approved architecture-specific runtime plan";
const std::string kMissing = "missing llama.cpp model identity";
const std::string kUnapproved = "unapproved llama.cpp model identity";
const std::string kManifest = "invalid llama.cpp model manifest";
const std::string kDiffers = "llama.cpp identity differs from approved release";
const std::string kContext = "invalid llama.cpp context";
const std::string kCapacity = "unsupported llama.cpp context capacity";
const std::string kEnvelope = "unqualified llama.cpp runtime envelope";

// Parses JSON that the test writes itself and aborts on failure, so a mistyped literal stops the
// run instead of becoming a quiet null; it is used where a number's written form matters, as
// 16384.0 or 1.0.
Value Parsed(const std::string& text) {
  auto v = base::json::ParseExact(text);
  if (!v.ok()) std::abort();
  return *v;
}

// Each case starts from the approved plan for its model, context and architecture, so a case whose
// edit is none checks that plan as built, and any other edit changes one part of it; an empty want
// means the plan must be accepted.
TEST(LlamaPlanMapping, Table) {
  using Edit = std::function<void(Value& plan)>;
  // Builds an edit that sets one member inside model_identity, capturing the key and value by copy
  // so the returned edit stays usable after the table is built.
  const auto identity = [](const char* key, Value v) -> Edit {
    return [key, v](Value& p) { p["model_identity"][key] = v; };
  };
  // Builds an edit that sets a top-level member of the plan, replacing whatever LlamaPlan put
  // there.
  const auto member = [](const char* key, Value v) -> Edit { return [key, v](Value& p) { p[key] = v; }; };
  const Edit none = [](Value&) {};
  struct Case {
    std::string name;
    std::string arch;
    std::string model;
    // The context the plan is built with; the cases about context_limit overwrite it, so 16384.0
    // maps as 16384, while 16384.5, text, a missing value, 1e300 and 2^63 give kContext, and -8192
    // or a limit the policy lacks gives kCapacity.
    int64_t context;
    Edit edit;
    // The whole expected error text, or empty for an accepted plan, so one comparison covers both
    // outcomes.
    std::string want;
  } cases[] = {
      // The Intel path: Devstral at 16384 tokens with its profile word and archive digest only.
      {"Intel Devstral plan", "amd64", kDevstralModel, 16384, none, ""},
      {"Intel context written 16384.0", "amd64", kDevstralModel, 16384, member("context_limit", Parsed("16384.0")), ""},
      {"Intel Qwen3-Coder plan", "amd64", kQwen3CoderModel, 16384, none, kPlatform},
      {"Intel plan at 32768", "amd64", kDevstralModel, 32768, none, kPlatform},
      {"Intel plan with two at once", "amd64", kDevstralModel, 16384, member("max_concurrency", 2), kPlatform},
      {"Intel plan without profile word", "amd64", kDevstralModel, 16384, member("intel_cpu_evaluation", nullptr),
       kPlatform},
      {"Intel plan with another profile", "amd64", kDevstralModel, 16384,
       member("intel_cpu_evaluation", "b11457-devstral-32k-v1"), kPlatform},
      {"Intel plan with another archive", "amd64", kDevstralModel, 16384,
       member("runtime_archive_sha256", std::string(64, '0')), kPlatform},
      {"Intel plan with the archive digest in capitals", "amd64", kDevstralModel, 16384,
       [](Value& p) {
         // Upper-cases the pinned archive digest; the case expects kPlatform, so the Intel path
         // compares the digest with case mattering.
         std::string d = p["runtime_archive_sha256"];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         p["runtime_archive_sha256"] = d;
       },
       kPlatform},
      {"Intel plan for another model name", "amd64", kDevstralModel, 16384,
       identity("runtime_model", "Devstral-Small-2:24b-instruct-2512-q4_k_m"), kPlatform},
      {"arm64 plan on an Intel Mac", "amd64", kQwen3CoderModel, 8192, none, kPlatform},
      // arm64: any plan made for Intel is refused.
      {"arm64 Qwen3-Coder at 32768", "arm64", kQwen3CoderModel, 32768, none, ""},
      {"arm64 Devstral at 49152", "arm64", kDevstralModel, 49152, none, ""},
      {"arm64 with profile word", "arm64", kQwen3CoderModel, 8192, member("intel_cpu_evaluation", false), kPlatform},
      {"arm64 with profile word null", "arm64", kQwen3CoderModel, 8192, member("intel_cpu_evaluation", nullptr), ""},
      {"arm64 with archive digest", "arm64", kQwen3CoderModel, 8192, member("runtime_archive_sha256", ""), kPlatform},
      {"Intel plan on arm64", "arm64", kDevstralModel, 16384,
       [](Value& p) {
         // Gives an arm64 plan both Intel-only members with their approved values; each alone is
         // already refused on arm64, and together they still are.
         p["intel_cpu_evaluation"] = kIntelEvaluationProfile;
         p["runtime_archive_sha256"] = deviceagent_test::PinnedIntelArchive();
       },
       kPlatform},
      // Identity.
      {"no identity", "arm64", kQwen3CoderModel, 8192, [](Value& p) { p.erase("model_identity"); }, kMissing},
      {"identity a text", "arm64", kQwen3CoderModel, 8192, member("model_identity", "qwen"), kMissing},
      {"identity null", "arm64", kQwen3CoderModel, 8192, member("model_identity", nullptr), kMissing},
      {"unknown model", "arm64", kQwen3CoderModel, 8192, identity("runtime_model", "qwen3:4b-instruct-2507"),
       kUnapproved},
      {"model in other case", "arm64", kQwen3CoderModel, 8192,
       identity("runtime_model", "Qwen3-Coder:30b-a3b-instruct-q4_k_m"), kUnapproved},
      {"model a number", "arm64", kQwen3CoderModel, 8192, identity("runtime_model", 3), kUnapproved},
      {"manifest a text", "arm64", kQwen3CoderModel, 8192, identity("manifest", "files"), kManifest},
      {"manifest files an object", "arm64", kQwen3CoderModel, 8192, identity("manifest", Parsed(R"({"files":{}})")),
       kManifest},
      {"manifest size a text", "arm64", kQwen3CoderModel, 8192,
       [](Value& p) { p["model_identity"]["manifest"]["files"][0]["size"] = "98312"; }, kManifest},
      {"no manifest", "arm64", kQwen3CoderModel, 8192, [](Value& p) { p["model_identity"].erase("manifest"); },
       kDiffers},
      {"manifest null", "arm64", kQwen3CoderModel, 8192, identity("manifest", nullptr), kDiffers},
      {"manifest with a second file", "arm64", kQwen3CoderModel, 8192,
       [](Value& p) {
         // Appends a well-formed second file; a manifest of valid shape that differs from the
         // approved release gives kDiffers, while a malformed one (text, files as an object, size
         // as text) gives kManifest.
         p["model_identity"]["manifest"]["files"].push_back(
             {{"path", "extra.bin"}, {"sha256", std::string(64, 'a')}, {"size", 1}});
       },
       kDiffers},
      {"manifest file renamed", "arm64", kQwen3CoderModel, 8192,
       [](Value& p) { p["model_identity"]["manifest"]["files"][0]["path"] = "model.gguf"; }, kDiffers},
      {"manifest path outside the model folder", "arm64", kQwen3CoderModel, 8192,
       [](Value& p) { p["model_identity"]["manifest"]["files"][0]["path"] = "../../.ssh/authorized_keys"; },
       kDiffers},
      {"another model's manifest", "arm64", kQwen3CoderModel, 8192,
       [](Value& p) { p["model_identity"]["manifest"] = deviceagent_test::ModelIdentity(kDevstralModel)["manifest"]; },
       kDiffers},
      {"digest in capitals", "arm64", kQwen3CoderModel, 8192,
       [](Value& p) {
         // Keeps the first seven characters as written and upper-cases the rest; the identity
         // digest must then match the release exactly, so this gives kDiffers rather than a format
         // error.
         std::string d = p["model_identity"]["digest"];
         for (size_t i = 7; i < d.size(); ++i) d[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[i])));
         p["model_identity"]["digest"] = d;
       },
       kDiffers},
      {"digest missing", "arm64", kQwen3CoderModel, 8192, [](Value& p) { p["model_identity"].erase("digest"); },
       kDiffers},
      {"wrong revision", "arm64", kQwen3CoderModel, 8192, identity("revision", std::string(40, '0')), kDiffers},
      {"revision missing", "arm64", kQwen3CoderModel, 8192, [](Value& p) { p["model_identity"].erase("revision"); },
       kDiffers},
      // Context.
      {"context 16384.5", "arm64", kQwen3CoderModel, 8192, member("context_limit", 16384.5), kContext},
      {"context as text", "arm64", kQwen3CoderModel, 8192, member("context_limit", "16384"), kContext},
      {"context missing", "arm64", kQwen3CoderModel, 8192, [](Value& p) { p.erase("context_limit"); }, kContext},
      {"context beyond 64 bits", "arm64", kQwen3CoderModel, 8192, member("context_limit", 1e300), kContext},
      {"context 2^63", "arm64", kQwen3CoderModel, 8192, member("context_limit", 9223372036854775808.0), kContext},
      {"negative context", "arm64", kQwen3CoderModel, 8192, member("context_limit", -8192), kCapacity},
      {"context the policy lacks", "arm64", kQwen3CoderModel, 49152, none, kCapacity},
      // Runtime envelope.
      {"another build", "arm64", kQwen3CoderModel, 8192, member("runtime_version", "b11456"), kEnvelope},
      {"build missing", "arm64", kQwen3CoderModel, 8192, [](Value& p) { p.erase("runtime_version"); }, kEnvelope},
      {"two at once", "arm64", kQwen3CoderModel, 8192, member("max_concurrency", 2), kEnvelope},
      {"concurrency as text", "arm64", kQwen3CoderModel, 8192, member("max_concurrency", "1"), kEnvelope},
      {"concurrency 1.0", "arm64", kQwen3CoderModel, 8192, member("max_concurrency", Parsed("1.0")), ""},
      {"qualified profile", "arm64", kQwen3CoderModel, 8192, member("qualified_profile", Value::object()),
       kEnvelope},
      {"qualified profile null", "arm64", kQwen3CoderModel, 8192, member("qualified_profile", nullptr), ""},
  };
  // One HOME for the whole table; the Listing check at the end shows that mapping plans, accepted
  // or refused, creates nothing under it.
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan for each case, so one case's edit never carries into the next.
    Value plan = LlamaPlan(c.model, c.context, c.arch);
    c.edit(plan);
    auto r = managedLlamaRuntimeFor(Configuration(plan), c.arch);
    // An accepted plan compares as the empty string, matching an empty want.
    EXPECT_EQ(r.ok() ? "" : base::Text(r.error()), c.want);
  }
  // Nothing was written anywhere.
  EXPECT_TRUE(deviceagent_test::Listing(home.path()).empty());
}

// Maps one approved plan per architecture, Devstral on amd64 and Qwen3-Coder on arm64, both at
// 16384, and checks the adapter's settings against the release compiled into this build.
TEST(LlamaPlanMapping, RuntimeSettings) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  // The agent's folder under the temporary HOME; the owner record, model folder and runtime folder
  // all lie beneath it.
  const std::string base_dir = home / "Library/Application Support/olvenray-device-agent";
  for (const std::string arch : {"amd64", "arm64"}) {
    SCOPED_TRACE(arch);
    const std::string model = arch == "amd64" ? kDevstralModel : kQwen3CoderModel;
    auto release = approvedRelease(model);
    ASSERT_TRUE(release.ok());
    // This Configuration also carries a device id and a 64-character plan value, which come back
    // as the supervisor's owner device and owner plan.
    auto r = managedLlamaRuntimeFor(Configuration(LlamaPlan(model, 16384, arch), "dev-7", std::string(64, 'e')), arch);
    ASSERT_TRUE(r.ok()) << base::Text(r.error());
    EXPECT_EQ(r->Model, model);
    EXPECT_EQ(r->Digest, release->Digest);
    auto* rt = dynamic_cast<adapters::ManagedLlamaCPP*>(r->Adapter.get());
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->Name(), "llamacpp");
    EXPECT_EQ(rt->Supervisor.OwnerRecordPath, base_dir + "/runtime-owner.json");
    EXPECT_EQ(rt->Supervisor.OwnerDevice, "dev-7");
    EXPECT_EQ(rt->Supervisor.OwnerPlan, std::string(64, 'e'));
    // The model folder is named by the release digest without its first seven characters; the size
    // check, 8 for "/models/" plus 64, fixes that remainder at 64 characters.
    EXPECT_EQ(rt->Supervisor.Root, base_dir + "/models/" + release->Digest.substr(7));
    EXPECT_EQ(rt->Supervisor.Root.size(), base_dir.size() + 8 + 64);
    // The download source is built from the model hub host, the release repository and its pinned
    // revision.
    EXPECT_EQ(rt->Supervisor.Source, "https://" + std::string(adapters::ModelHubHost()) + "/" + release->Repository +
                              "/resolve/" + release->Revision);
    ASSERT_EQ(rt->Supervisor.Manifest.Files.size(), 1u);
    EXPECT_EQ(*rt->Supervisor.Manifest.Digest(), release->Digest);
    EXPECT_EQ(rt->Supervisor.ContextLimit, 16384);
    // Both architectures use the same runtime build but separate folders, so an Intel runtime and
    // an arm64 runtime never share files.
    EXPECT_EQ(rt->RuntimeRoot,
              base_dir + (arch == "amd64" ? "/runtime-llamacpp-intel/b11457" : "/runtime-llamacpp/b11457"));
    // A memory budget is always attached; only the amd64 adapter is CPU-only and carries a
    // platform check.
    EXPECT_TRUE(static_cast<bool>(rt->MemoryBudget));
    EXPECT_EQ(rt->CPUOnly, arch == "amd64");
    EXPECT_EQ(static_cast<bool>(rt->CheckPlatform), arch == "amd64");
    // Left at their zero values.
    EXPECT_FALSE(rt->Supervisor.RequireGuardian);
    EXPECT_EQ(rt->Supervisor.ExitReportPath, "");
    EXPECT_FALSE(rt->Supervisor.QualifiedLimits.has_value());
  }
}

// With HOME unset the agent folder cannot be located, so even a valid plan fails with this
// message.
TEST(LlamaPlanMapping, WithoutHomeTheFolderIsUnknown) {
  ScopedEnv env("HOME", nullptr);
  auto r = managedLlamaRuntimeFor(Configuration(LlamaPlan(kQwen3CoderModel, 8192, "arm64")), "arm64");
  EXPECT_EQ(base::Text(r.error()), "$HOME is not defined");
}

TEST(LlamaPlanMapping, ReleaseDataWithoutPinnedDigestsRefusesEveryIdentity) {
  // The data a release build compiles in until the pinned values are known.
  auto source = base::ReadFile(testing_support::SourceDir() + "/device-agent/model_releases.json");
  ASSERT_TRUE(source.ok());
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  for (const std::string model : {kQwen3CoderModel, kDevstralModel}) {
    SCOPED_TRACE(model);
    // approvedReleaseFrom looks the model up in the given JSON text; an empty digest still parses
    // as a release.
    auto pinned = approvedReleaseFrom(*source, model);
    ASSERT_TRUE(pinned.ok()) << base::Text(pinned.error());
    EXPECT_EQ(pinned->Digest, "");
    EXPECT_EQ(pinned->Manifest.Files.at(0).Path, *adapters::llamaModelFile(model));
    // The release's repository, revision and file are this build's too.
    auto built = approvedRelease(model);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->Repository, pinned->Repository);
    EXPECT_EQ(built->Revision, pinned->Revision);
    EXPECT_EQ(built->Manifest.Files.at(0).Path, pinned->Manifest.Files.at(0).Path);
    // managedLlamaRuntimeFrom checks the plan against the given release data, so a plan carrying
    // this build's digest differs from the empty pinned digest and is refused.
    auto r = managedLlamaRuntimeFrom(Configuration(LlamaPlan(model, 16384, "arm64")), "arm64", *source);
    EXPECT_EQ(base::Text(r.error()), kDiffers);
  }
  // A model absent from the data is refused by the lookup itself, with the same text as an
  // unapproved plan.
  EXPECT_EQ(base::Text(approvedReleaseFrom(*source, "qwen3:4b-instruct-2507").error()), kUnapproved);
}

// The cases fit a budget equal to the smaller of installed memory minus the host reserve and
// available memory, never below zero, and zero unless pressure is exactly "normal".
TEST(LlamaBudget, Rule) {
  const int64_t GiB = agent::kGiB;
  auto facts = [](int64_t installed, int64_t available, int64_t reserve, const char* pressure) {
    agent::Capacity c;
    c.InstalledMemoryBytes = installed;
    c.AvailableMemoryBytes = available;
    c.HostReserveBytes = reserve;
    c.MemoryPressure = pressure;
    return std::optional<agent::Capacity>(c);
  };
  // 16 GiB installed minus a 4 GiB reserve is 12 GiB, below the 20 GiB available, so the budget is
  // 12 GiB.
  EXPECT_EQ(llamaBudgetFrom(facts(16 * GiB, 20 * GiB, 4 * GiB, "normal")), 12 * GiB);
  // 64 − 16 = 48 GiB exceeds the 30 GiB available, so available memory caps the budget at 30 GiB.
  EXPECT_EQ(llamaBudgetFrom(facts(64 * GiB, 30 * GiB, 16 * GiB, "normal")), 30 * GiB);
  // A reserve equal to installed memory leaves nothing, and one above it, 16 − 17, stays at 0
  // rather than going negative.
  EXPECT_EQ(llamaBudgetFrom(facts(16 * GiB, 20 * GiB, 16 * GiB, "normal")), 0);
  EXPECT_EQ(llamaBudgetFrom(facts(16 * GiB, 20 * GiB, 17 * GiB, "normal")), 0);
  // No available memory, or a negative figure, gives 0 whatever the installed and reserve sizes.
  EXPECT_EQ(llamaBudgetFrom(facts(16 * GiB, 0, 4 * GiB, "normal")), 0);
  EXPECT_EQ(llamaBudgetFrom(facts(16 * GiB, -1, 4 * GiB, "normal")), 0);
  // Any pressure other than "normal", including an empty text, gives 0 even with room to spare.
  for (const char* pressure : {"warning", "critical", "unknown", ""}) {
    EXPECT_EQ(llamaBudgetFrom(facts(16 * GiB, 20 * GiB, 4 * GiB, pressure)), 0) << pressure;
  }
  // Without capacity facts there is no budget.
  EXPECT_EQ(llamaBudgetFrom(std::nullopt), 0);
}

TEST(LlamaBudget, MeasuredHereWithTheTestMemoryFigure) {
  // 32 GiB installed and available leave 24 GiB beside the 8 GiB reserve,
  // unless this machine's memory is under pressure right now.
  ScopedEnv env(kTestMemoryVariable, std::to_string(32 * agent::kGiB).c_str());
  // The pressure comes from this machine as it is measured now, so the expected value follows it
  // instead of assuming "normal".
  auto facts = agent::CapacityFacts(adapters::kLlamaBuild);
  ASSERT_TRUE(facts.has_value());
  const int64_t want = facts->MemoryPressure == "normal" ? 24 * agent::kGiB : 0;
  EXPECT_EQ(llamaAvailableBudget(), want);
}

}  // namespace
}  // namespace deviceagent
