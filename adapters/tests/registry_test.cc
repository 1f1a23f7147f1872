#include "adapters/registry.h"

#include <gtest/gtest.h>

#include "adapters/llama_install.h"
#include "adapters/ollama.h"
#include "adapters/tests/adapter_test_env.h"
#include "adapters/unmanaged.h"
#include "base/files.h"
#include "testing/testing.h"

namespace adapters {
namespace {

using adapters_test::ScopedEnv;
using adapters_test::ScopedInstallable;
using TempDir = adapters_test::ProgramDir;

TEST(IsLoopback, AcceptsOnlyTheThreeLoopbackPrefixesWithTheirRealHost) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:1/v1/models?x=1", true},
      {"http://localhost:", true},
      {"http://localhost:11434/any/path", true},
      {"http://[::1]:8000", true},
      {"http://[::1]:", true},
      {"http://127.0.0.1:8080#@remote.example/", true},
      {"http://127.0.0.1:8080?@remote.example/", true},
      {"https://127.0.0.1:8080", false},
      {"https://localhost:11434", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1/", false},
      {"http://LOCALHOST:8080", false},
      {"HTTP://127.0.0.1:8080", false},
      {"http://127.0.0.2:8080", false},
      {"http://example.com:8080", false},
      {"http://0.0.0.0:8080", false},
      {"", false},
      {"127.0.0.1:8080", false},
      // Userinfo tricks: the prefix matches but the host is elsewhere.
      {"http://127.0.0.1:x@remote.example/", false},
      {"http://localhost:80@remote.example:11434/", false},
      {"http://[::1]:1@remote.example/", false},
      {"http://127.0.0.1:8080\\@remote.example/", false},
      {"http://127.0.0.1:pw@127.0.0.1:8080/", false},
      // A port that is not a number cannot be connected to anyway.
      {"http://127.0.0.1:abc/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.url), c.loopback) << c.url;
}

TEST(NewRuntime, BuildsTheRegisteredAdaptersAndRefusesOtherNamesExactly) {
  struct Case {
    std::string name;
    std::string loopback_url;
    std::string endpoint;  // "" when the name is unknown
  } cases[] = {
      {"llamacpp", "", "http://127.0.0.1:8080"},
      {"ollama", "", "http://127.0.0.1:11434"},
      {"vllm", "", "http://127.0.0.1:8000"},
      {"llamacpp", "http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"ollama", "http://localhost:1234//", "http://localhost:1234/"},
      {"vllm", "http://[::1]:7", "http://[::1]:7"},
      {"LlamaCPP", "", ""},
      {"llamacpp ", "", ""},
      {"", "", ""},
      {"llama.cpp", "", ""},
  };
  for (const auto& c : cases) {
    RuntimeOptions opts;
    opts.LoopbackURL = c.loopback_url;
    auto rt = NewRuntime(c.name, opts);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(rt.ok()) << c.name;
      EXPECT_EQ(base::Text(rt.error()),
                "approved runtime " + base::Quote(c.name) + " is not installed in this Device Agent");
      continue;
    }
    ASSERT_TRUE(rt.ok()) << c.name << ": " << base::Text(rt.error());
    RuntimeAdapter* a = rt->get();
    EXPECT_EQ(a->Name(), c.name);
    EXPECT_EQ(a->Endpoint(), c.endpoint);
    // None of the registry's adapters offers an optional operation.
    EXPECT_EQ(Find<RequestBudgeter>(a), nullptr) << c.name;
    EXPECT_EQ(Find<RuntimeStopper>(a), nullptr) << c.name;
    EXPECT_EQ(Find<InstanceIdentifier>(a), nullptr) << c.name;
    EXPECT_EQ(Find<OwnedInstanceIdentifier>(a), nullptr) << c.name;
  }
}

TEST(NewRuntime, OllamaFactoryPassesTheProgressCallback) {
  std::vector<std::string> lines;
  RuntimeOptions opts;
  opts.Progress = [&lines](const std::string& l) { lines.push_back(l); };
  auto rt = NewRuntime("ollama", opts);
  ASSERT_TRUE(rt.ok());
  auto* o = dynamic_cast<Ollama*>(rt->get());
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->Binary.empty());
  ASSERT_TRUE(o->Progress);
  o->Progress("x");
  EXPECT_EQ(lines, std::vector<std::string>{"x"});
}

TEST(RegisterRuntimeDeathTest, ASecondRegistrationOfANameStopsTheProgram) {
  EXPECT_DEATH(RegisterRuntime("ollama", [](const RuntimeOptions&) { return std::shared_ptr<RuntimeAdapter>(); }),
               "runtime factory already registered: ollama");
}

// An optional operation is found by interface check on the adapter.
class FencedRuntime : public VLLM, public InstanceIdentifier, public RuntimeStopper {
 public:
  std::string InstanceID() const override { return std::string(64, 'a'); }
  base::Error Stop() override { return nullptr; }
};

TEST(OptionalOperations, AreFoundOnlyWhereTheAdapterOffersThem) {
  std::shared_ptr<RuntimeAdapter> a = std::make_shared<FencedRuntime>();
  ASSERT_NE(Find<InstanceIdentifier>(a.get()), nullptr);
  EXPECT_EQ(Find<InstanceIdentifier>(a.get())->InstanceID(), std::string(64, 'a'));
  EXPECT_NE(Find<RuntimeStopper>(a.get()), nullptr);
  EXPECT_EQ(Find<RequestBudgeter>(a.get()), nullptr);
  EXPECT_EQ(Find<OwnedInstanceIdentifier>(a.get()), nullptr);
}

TEST(BudgetError, TextIsTheCodeAndItIsFoundThroughWrapping) {
  base::Error err = NewBudgetError("context_budget_exceeded", std::map<std::string, int64_t>{{"context", 4096}});
  EXPECT_EQ(base::Text(err), "context_budget_exceeded");
  base::Error wrapped = base::WrapPrefix("forward", err);
  const BudgetError* b = AsBudgetError(wrapped);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code, "context_budget_exceeded");
  ASSERT_TRUE(b->Limits.has_value());
  EXPECT_EQ(b->Limits->at("context"), 4096);
  EXPECT_EQ(AsBudgetError(base::NewError("context_budget_exceeded")), nullptr);
  EXPECT_EQ(AsBudgetError(nullptr), nullptr);
  EXPECT_TRUE(base::Is(base::WrapPrefix("prepare", ErrInsufficientMemory), ErrInsufficientMemory));
}

TEST(AvailableRuntimeNames, FollowsTheSearchPathAndTheMacOSVersionOnBothArchitectures) {
  struct Case {
    bool llama_server, ollama;
    const char* arch;
    const char* macos;  // sw_vers -productVersion output; "" when it fails
    const char* want;
  } cases[] = {
      {false, false, "amd64", "13.6.1\n", "[]"},
      {false, false, "arm64", "13.6.1\n", "[]"},
      {false, false, "amd64", "14.5\n", R"([{"name":"llamacpp"}])"},
      {false, false, "arm64", "14.5\n", "[]"},
      {false, false, "arm64", "15.0\n", R"([{"name":"llamacpp"}])"},
      {false, true, "amd64", "14.5\n", R"([{"name":"llamacpp"},{"name":"ollama"}])"},
      {false, true, "arm64", "14.5\n", R"([{"name":"ollama"}])"},
      {false, false, "amd64", "", "[]"},
      {false, false, "amd64", "garbage\n", "[]"},
      {true, false, "arm64", "13.0\n", R"([{"name":"llamacpp"}])"},
      {true, true, "amd64", "", R"([{"name":"llamacpp"},{"name":"ollama"}])"},
  };
  for (const auto& c : cases) {
    TempDir bin;
    if (c.llama_server) bin.Program("llama-server");
    if (c.ollama) bin.Program("ollama");
    // A same-named file without execute permission is not a program.
    if (!c.ollama) std::ofstream(bin.path + "/ollama") << "not a program";
    ScopedEnv path("PATH", bin.path);
    std::string arch = c.arch, macos = c.macos;
    testhooks::SetLlamaRuntimeInstallable([arch, macos] {
      base::Result<std::string> out =
          macos.empty() ? base::Result<std::string>(base::NewError("sw_vers failed")) : base::Result<std::string>(macos);
      return llamaRuntimeInstallableFor(arch, out);
    });
    base::json::Value names = AvailableRuntimeNames();
    testhooks::SetLlamaRuntimeInstallable(nullptr);
    EXPECT_TRUE(names.is_array());
    EXPECT_EQ(base::json::Write(names).value(), c.want)
        << "llama-server=" << c.llama_server << " ollama=" << c.ollama << " " << c.arch << " " << c.macos;
  }
}

// A build whose release data is not filled in (the release data file as it
// stands in the source tree) cannot install the runtime a "llamacpp" plan
// needs, so it never offers "llamacpp".
TEST(AvailableRuntimeNames, NoLlamaCPPWithoutPinnedReleaseData) {
  TempDir bin;
  bin.Program("llama-server");
  ScopedEnv path("PATH", bin.path);
  ScopedInstallable inst(true);
  ASSERT_EQ(base::json::Write(AvailableRuntimeNames()).value(), R"([{"name":"llamacpp"}])");
  auto unfilled = base::ReadFile(testing_support::SourceDir() + "/adapters/llama_release.json");
  ASSERT_TRUE(unfilled.ok());
  for (const std::string& data : {*unfilled, std::string("")}) {
    testhooks::SetLlamaReleaseData(data);
    EXPECT_FALSE(LlamaReleasePinned());
    EXPECT_EQ(base::json::Write(AvailableRuntimeNames()).value(), "[]");
    EXPECT_FALSE(LlamaCPP{}.Available());
    testhooks::SetLlamaReleaseData(std::nullopt);
  }
  EXPECT_TRUE(LlamaReleasePinned());
  EXPECT_EQ(base::json::Write(AvailableRuntimeNames()).value(), R"([{"name":"llamacpp"}])");
}

TEST(AvailableRuntimeNames, EmptyPathStillGivesAnArray) {
  ScopedEnv path("PATH", std::nullopt);
  ScopedInstallable inst(false);
  EXPECT_EQ(base::json::Write(AvailableRuntimeNames()).value(), "[]");
}

}  // namespace
}  // namespace adapters
