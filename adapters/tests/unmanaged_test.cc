/*
 * Tests for the llama.cpp and vLLM adapters of already-running servers, driven against a fake
 * OpenAI-style server on loopback. Each test checks one part of the adapters' behaviour: endpoint
 * normalisation, availability from PATH, installability and loopback rules, the health probe, the
 * model-list check that must always end in an error, and Prepare's fixed order of steps. ScopedEnv
 * and ScopedInstallable swap PATH and the installability check per case, so the cases do not leak
 * into each other.
 */
#include "adapters/unmanaged.h"

#include <gtest/gtest.h>

#include "adapters/tests/adapter_test_env.h"
#include "testing/fake_runtime.h"

namespace adapters {
namespace {

using namespace std::chrono_literals;
using adapters_test::ScopedEnv;
using adapters_test::ScopedInstallable;
using TempDir = adapters_test::ProgramDir;
using testing_support::FakeOpenAIServer;
using testing_support::FakeReply;

// Every call in these tests gets a fresh client. The 5 s default stays far above the fake server's
// 300 ms delays, so only a deliberate hang can reach the timeout.
base::HttpClient Client(std::chrono::milliseconds timeout = 5s) {
  base::HttpClientOptions o;
  o.timeout = timeout;
  return base::HttpClient(o);
}

TEST(UnmanagedEndpoint, RemovesExactlyOneTrailingSlash) {
  struct Case {
    const char* url;
    const char* llama;
    const char* vllm;
  } cases[] = {
      {"", "http://127.0.0.1:8080", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9//", "http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"http://example.com:9/x", "http://example.com:9/x", "http://example.com:9/x"},
  };
  for (const auto& c : cases) {
    LlamaCPP l;
    l.LoopbackURL = c.url;
    VLLM v;
    v.LoopbackURL = c.url;
    EXPECT_EQ(l.Endpoint(), c.llama) << c.url;
    EXPECT_EQ(v.Endpoint(), c.vllm) << c.url;
  }
}

TEST(LlamaCPPAvailable, NeedsTheProgramOrAnInstallableBuildAndALoopbackEndpoint) {
  struct Case {
    bool on_path;
    const char* binary;
    bool installable;
    const char* url;
    bool want;
  } cases[] = {
      {true, "", false, "", true},
      {false, "", false, "", false},
      {false, "", true, "", true},
      {true, "", false, "https://127.0.0.1:8080", false},
      {true, "", true, "http://remote.example:8080", false},
      {true, "", true, "http://127.0.0.1:x@remote.example/", false},
      {true, "my-llama", false, "", false},  // Binary names another program
  };
  // Each case builds a fresh directory and puts it alone on PATH. Only "llama-server" is ever
  // placed there, so a case whose Binary names "my-llama" finds nothing.
  for (const auto& c : cases) {
    TempDir bin;
    if (c.on_path) bin.Program("llama-server");
    ScopedEnv path("PATH", bin.path);
    ScopedInstallable inst(c.installable);
    LlamaCPP l;
    l.Binary = c.binary;
    l.LoopbackURL = c.url;
    EXPECT_EQ(l.Available(), c.want) << "on_path=" << c.on_path << " installable=" << c.installable << " " << c.url;
  }
  // The positive counterpart: a custom Binary that is on PATH suffices, with no installer, and the
  // default endpoint is loopback. VLLM stays unavailable whatever the environment.
  TempDir bin;
  bin.Program("my-llama");
  ScopedEnv path("PATH", bin.path);
  ScopedInstallable inst(false);
  LlamaCPP l;
  l.Binary = "my-llama";
  EXPECT_TRUE(l.Available());
  VLLM v;
  EXPECT_FALSE(v.Available());
}

// Any 2xx status counts as healthy, whatever the body. An endless body still passes because only
// the status is used. A 300 ms delay passes because it stays inside the 5 s client timeout.
TEST(UnmanagedHealthy, TwoHundredsOnlyAtEndpointSlashHealth) {
  struct Case {
    FakeReply reply;
    bool want;
  } cases[] = {
      {FakeReply::Json(200, "{}"), true},
      {FakeReply::Status(204), true},
      {FakeReply::Status(299), true},
      {FakeReply::Status(300), false},
      {FakeReply::Status(503), false},
      {FakeReply::Endless(200, "{"), true},  // the body is never read
      {FakeReply::Slow(300ms, FakeReply::Status(200)), true},
  };
  for (auto& c : cases) {
    FakeOpenAIServer srv;
    srv.On("GET", "/health", c.reply);
    LlamaCPP l;
    // The trailing slash is trimmed by Endpoint, so the probe still hits "/health" and not
    // "//health". The count of 2 below confirms that both adapters reached it.
    l.LoopbackURL = srv.URL() + "/";
    VLLM v;
    v.LoopbackURL = srv.URL();
    auto client = Client();
    EXPECT_EQ(l.Healthy(client), c.want) << c.reply.status;
    EXPECT_EQ(v.Healthy(client), c.want) << c.reply.status;
    EXPECT_EQ(srv.Count("/health"), 2u);
  }
}

// The first server is destroyed when its block ends, leaving a URL with nothing behind it.
TEST(UnmanagedHealthy, UnreachableOrHungServerIsNotHealthyWithinTheClientTimeout) {
  LlamaCPP down;
  {
    FakeOpenAIServer gone;
    down.LoopbackURL = gone.URL();
  }
  EXPECT_FALSE(down.Healthy(Client()));

  FakeOpenAIServer srv;
  srv.On("GET", "/health", FakeReply::Hang());
  LlamaCPP l;
  l.LoopbackURL = srv.URL();
  auto start = std::chrono::steady_clock::now();
  // A hang never answers, so only the 300 ms client timeout can end this check.
  EXPECT_FALSE(l.Healthy(Client(300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the hang itself never ends
}

// The lookup is an exact, case-sensitive match on "id". "M1" and "m1:latest" therefore count as
// absent. A missing "data" key, as in "{}", also means the model is not available. A non-200
// status is reported by its status line before any body is looked at.
TEST(UnmanagedModelDigest, NeverProvesADigest) {
  struct Case {
    std::string runtime;
    FakeReply reply;
    std::string want;
  } cases[] = {
      {"llamacpp", FakeReply::Json(200, R"({"object":"list","data":[{"id":"other"},{"id":"m1"}]})"),
       R"(llama.cpp exposes model name "m1" but not its immutable artifact digest)"},
      {"vllm", FakeReply::Json(200, R"({"data":[{"id":"m1","extra":1}],"x":2})"),
       R"(vLLM exposes model name "m1" but not its immutable artifact digest)"},
      {"llamacpp", FakeReply::Json(200, R"({"data":[{"id":"M1"},{"id":"m1:latest"}]})"),
       R"(approved model "m1" is not available)"},
      {"vllm", FakeReply::Json(200, R"({"data":[]})"), R"(approved model "m1" is not available)"},
      {"llamacpp", FakeReply::Json(200, R"({})"), R"(approved model "m1" is not available)"},
      {"llamacpp", FakeReply::Json(500, "{}"), "llama.cpp models returned 500 Internal Server Error"},
      {"vllm", FakeReply::Status(404), "vLLM models returned 404 Not Found"},
  };
  for (auto& c : cases) {
    FakeOpenAIServer srv;
    srv.On("GET", "/v1/models", c.reply);
    // The cases call the method through the RuntimeAdapter base pointer. The casts exist only to
    // set the URL field that each concrete type owns.
    auto rt = c.runtime == "vllm" ? std::shared_ptr<RuntimeAdapter>(std::make_shared<VLLM>())
                                  : std::shared_ptr<RuntimeAdapter>(std::make_shared<LlamaCPP>());
    if (auto* l = dynamic_cast<LlamaCPP*>(rt.get())) l->LoopbackURL = srv.URL();
    if (auto* v = dynamic_cast<VLLM*>(rt.get())) v->LoopbackURL = srv.URL();
    auto d = rt->ModelDigest(Client(), "m1");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(base::Text(d.error()), c.want);
  }
}

// Malformed or never-ending bodies must end in an error that is neither the "exposes" message nor
// the "not available" message. They must also stop within the 20 s client timeout instead of
// reading forever.
TEST(UnmanagedModelDigest, BadBodiesFailWithinBounds) {
  struct Case {
    const char* what;
    FakeReply reply;
  } cases[] = {
      {"non-JSON", FakeReply::Text(200, "<html>hello</html>")},
      {"empty", FakeReply::Status(200)},
      {"truncated", FakeReply::Json(200, R"({"data":[{"id":"m1")")},
      {"wrong shape", FakeReply::Json(200, R"({"data":{"id":"m1"}})")},
      {"endless", FakeReply::Endless(200, R"({"data":[{"id":")", "m")},
  };
  for (auto& c : cases) {
    FakeOpenAIServer srv;
    srv.On("GET", "/v1/models", c.reply);
    LlamaCPP l;
    l.LoopbackURL = srv.URL();
    auto d = l.ModelDigest(Client(20s), "m1");
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(base::Text(d.error()).find("exposes model name"), std::string::npos) << c.what;
    EXPECT_EQ(base::Text(d.error()).find("is not available"), std::string::npos) << c.what;
  }
  // An endless body after one complete value: that value decides.
  FakeOpenAIServer srv;
  // The endless tail after the first complete JSON value is never needed: that first value alone
  // yields the usual "exposes model name" outcome.
  srv.On("GET", "/v1/models", FakeReply::Endless(200, R"({"data":[{"id":"m1"}]})", "\n"));
  LlamaCPP l;
  l.LoopbackURL = srv.URL();
  auto d = l.ModelDigest(Client(20s), "m1");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(base::Text(d.error()), R"(llama.cpp exposes model name "m1" but not its immutable artifact digest)");
}

// The error must be the client's timeout itself (ErrHttpTimeout), not a rewrapped message, and it
// must come well before the hang could end.
TEST(UnmanagedModelDigest, HungServerGivesTheTransportError) {
  FakeOpenAIServer srv;
  srv.On("GET", "/v1/models", FakeReply::Hang());
  VLLM v;
  v.LoopbackURL = srv.URL();
  auto start = std::chrono::steady_clock::now();
  auto d = v.ModelDigest(Client(300ms), "m1");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::Is(d.error(), base::ErrHttpTimeout)) << base::Text(d.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the hang itself never ends
}

// Prepare checks availability, then health, then the model list, and it stops at the first failing
// step. The 503 case proves this: /v1/models is never requested after a failed health check.
TEST(LlamaCPPPrepare, AlwaysFailsAtTheFirstUnmetStep) {
  TempDir bin;
  bin.Program("llama-server");
  ScopedEnv path("PATH", bin.path);
  ScopedInstallable inst(false);
  auto ctx = base::Context::Background();

  {
    LlamaCPP l;
    l.LoopbackURL = "https://127.0.0.1:8080";
    EXPECT_EQ(base::Text(l.Prepare(ctx, Client(), "m1", "sha256:x")),
              "approved llama.cpp runtime is not installed or is not loopback-only");
  }
  {
    FakeOpenAIServer srv({"m1"});
    srv.On("GET", "/health", FakeReply::Status(503));
    LlamaCPP l;
    l.LoopbackURL = srv.URL();
    EXPECT_EQ(base::Text(l.Prepare(ctx, Client(), "m1", "sha256:x")), "approved llama.cpp runtime is not healthy");
    EXPECT_EQ(srv.Count("/v1/models"), 0u);
  }
  {
    // The approved model is listed, and still nothing proves its files.
    FakeOpenAIServer srv({"m1"});
    LlamaCPP l;
    l.LoopbackURL = srv.URL();
    EXPECT_EQ(base::Text(l.Prepare(ctx, Client(), "m1", "sha256:x")),
              "cannot verify approved llama.cpp model: llama.cpp exposes model name \"m1\" but not its immutable "
              "artifact digest");
  }
  {
    FakeOpenAIServer srv({"other"});
    LlamaCPP l;
    l.LoopbackURL = srv.URL();
    EXPECT_EQ(base::Text(l.Prepare(ctx, Client(), "m1", "sha256:x")),
              "cannot verify approved llama.cpp model: approved model \"m1\" is not available");
  }
}

// The client would wait 600 s, but Prepare probes health under the caller's 300 ms context, so the
// caller gets the "not healthy" error long before that.
TEST(LlamaCPPPrepare, HungServerReleasesTheCallerAtItsContext) {
  TempDir bin;
  bin.Program("llama-server");
  ScopedEnv path("PATH", bin.path);
  FakeOpenAIServer srv;
  srv.On("GET", "/health", FakeReply::Hang());
  LlamaCPP l;
  l.LoopbackURL = srv.URL();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(base::Text(l.Prepare(ctx, Client(600s), "m1", "sha256:x")), "approved llama.cpp runtime is not healthy");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not the client's ten minutes
  cancel();
}

// VLLM's Prepare returns its fixed error before any network activity, so the fake server records
// no request at all.
TEST(VLLMPrepare, AlwaysFailsWithoutAnyRequest) {
  FakeOpenAIServer srv({"m1"});
  VLLM v;
  v.LoopbackURL = srv.URL();
  EXPECT_EQ(base::Text(v.Prepare(base::Context::Background(), Client(), "m1", "sha256:x")),
            "approved vLLM runtime is not installed or is not loopback-only");
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace adapters
