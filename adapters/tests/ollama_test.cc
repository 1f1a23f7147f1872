#include "adapters/ollama.h"

#include <gtest/gtest.h>

#include "adapters/tests/adapter_test_env.h"
#include "base/json.h"
#include "testing/fake_runtime.h"

namespace adapters {
namespace {

using namespace std::chrono_literals;
using adapters_test::FakeOllamaDir;
using adapters_test::ScopedEnv;
using TempDir = adapters_test::ProgramDir;
using testing_support::FakeOllamaServer;
using testing_support::FakeReply;

constexpr const char* kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kUpperDigest = "sha256:0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

base::HttpClient Client(std::chrono::milliseconds timeout = 10s) {
  base::HttpClientOptions o;
  o.timeout = timeout;
  return base::HttpClient(o);
}

std::string Rec(const std::string& status, int64_t total = 0, int64_t completed = 0) {
  base::json::Value v = base::json::Value::object();
  v["status"] = status;
  if (total) v["total"] = total;
  if (completed) v["completed"] = completed;
  return v.dump();
}

// An Ollama adapter pointed at a fake server, with the fake program on PATH
// (so the adapter counts as installed) and its progress lines collected.
class OllamaTest : public ::testing::Test {
 protected:
  OllamaTest() : path_("PATH", FakeOllamaDir()) {
    ollama.LoopbackURL = srv.URL();
    ollama.Progress = [this](const std::string& l) { lines.push_back(l); };
  }
  base::Error Prepare(const std::string& model, const std::string& digest, const base::HttpClient& client = Client()) {
    return ollama.Prepare(base::Context::Background(), client, model, digest);
  }

  ScopedEnv path_;
  FakeOllamaServer srv;
  Ollama ollama;
  std::vector<std::string> lines;
};

TEST_F(OllamaTest, NonLoopbackEndpointIsRefusedBeforeAnythingElse) {
  TempDir empty;
  for (bool installed : {true, false}) {
    // Without the program too: the endpoint is checked first.
    ScopedEnv path("PATH", installed ? FakeOllamaDir() : empty.path);
    for (const char* url :
         {"https://127.0.0.1:11434", "http://remote.example:11434", "http://127.0.0.1:1@remote.example/"}) {
      ollama.LoopbackURL = url;
      EXPECT_FALSE(ollama.Available()) << url;
      EXPECT_EQ(base::Text(Prepare("m", kDigest)), "Ollama must bind to loopback") << url << " installed=" << installed;
    }
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(OllamaTest, MissingProgramFailsEvenWhenAServerAnswers) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path);
  srv.SetModels({{"m", kDigest}});
  EXPECT_FALSE(ollama.Available());
  EXPECT_EQ(base::Text(Prepare("m", kDigest)), "approved Ollama runtime is not installed");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(OllamaTest, AvailableNeedsTheProgramAndALoopbackEndpointAndSendsNothing) {
  EXPECT_TRUE(ollama.Available());
  Ollama other;
  other.Binary = "no-such-ollama";
  EXPECT_FALSE(other.Available());
  Ollama deflt;
  EXPECT_TRUE(deflt.Available());
  EXPECT_EQ(deflt.Endpoint(), "http://127.0.0.1:11434");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(OllamaTest, EndpointDropsOneTrailingSlash) {
  ollama.LoopbackURL = srv.URL() + "/";
  EXPECT_EQ(ollama.Endpoint(), srv.URL());
  EXPECT_TRUE(ollama.Healthy(Client()));
  EXPECT_EQ(srv.Count("/api/version"), 1u);
  ollama.LoopbackURL = srv.URL() + "//";
  EXPECT_EQ(ollama.Endpoint(), srv.URL() + "/");
}

TEST_F(OllamaTest, HealthIsAnyTwoHundredAtApiVersion) {
  struct Case {
    FakeReply reply;
    bool want;
  } cases[] = {
      {FakeReply::Status(204), true},
      {FakeReply::Json(200, "not json"), true},
      {FakeReply::Status(500), false},
      {FakeReply::Status(302), false},
      {FakeReply::Endless(200, "{"), true},
  };
  for (auto& c : cases) {
    srv.On("GET", "/api/version", c.reply);
    EXPECT_EQ(ollama.Healthy(Client()), c.want) << c.reply.status;
  }
  srv.On("GET", "/api/version", FakeReply::Hang());
  EXPECT_FALSE(ollama.Healthy(Client(300ms)));
}

TEST_F(OllamaTest, ModelDigestMatchesNameOrLatestTagAndAddsThePrefix) {
  struct Case {
    std::vector<FakeOllamaServer::Model> models;
    std::string want;  // digest, or the error text
    bool ok;
  } cases[] = {
      {{{"m", kDigest}}, kDigest, true},
      {{{"m:latest", kHex}}, kDigest, true},
      {{{"other", "sha256:1"}, {"m:latest", "sha256:2"}, {"m", "sha256:3"}}, "sha256:2", true},
      {{{"m:7b", kDigest}, {"mm", kDigest}, {"M", kDigest}}, R"(approved model "m" is not available)", false},
      {{}, R"(approved model "m" is not available)", false},
  };
  for (const auto& c : cases) {
    srv.SetModels(c.models);
    auto d = ollama.ModelDigest(Client(), "m");
    if (c.ok) {
      ASSERT_TRUE(d.ok()) << base::Text(d.error());
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(base::Text(d.error()), c.want);
    }
  }
}

TEST_F(OllamaTest, ModelDigestFailuresOfTheTagsAnswer) {
  srv.On("GET", "/api/tags", FakeReply::Json(500, "{}"));
  EXPECT_EQ(base::Text(ollama.ModelDigest(Client(), "m").error()), "Ollama tags returned 500 Internal Server Error");
  srv.On("GET", "/api/tags", FakeReply::Json(201, R"({"models":[]})"));
  EXPECT_EQ(base::Text(ollama.ModelDigest(Client(), "m").error()), "Ollama tags returned 201 Created");
  for (auto reply : {FakeReply::Text(200, "<html/>"), FakeReply::Json(200, R"({"models":{}})"),
                     FakeReply::Endless(200, R"({"models":[{"name":")", "m")}) {
    srv.On("GET", "/api/tags", reply);
    auto d = ollama.ModelDigest(Client(20s), "m");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(base::Text(d.error()).find("is not available"), std::string::npos) << base::Text(d.error());
  }
  srv.On("GET", "/api/tags", FakeReply::Hang());
  auto d = ollama.ModelDigest(Client(300ms), "m");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::Is(d.error(), base::ErrHttpTimeout)) << base::Text(d.error());
}

TEST_F(OllamaTest, PresentModelWithTheApprovedDigestNeedsNoPull) {
  srv.SetModels({{"m:latest", kHex}});
  EXPECT_EQ(Prepare("m", kDigest), nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"Approved model is already present; digest verified."});
  EXPECT_EQ(srv.Count("/api/pull"), 0u);
}

TEST_F(OllamaTest, MissingModelIsPulledWithProgressAndVerified) {
  srv.SetPull({Rec("pulling manifest"), Rec("pulling a", 100, 0), Rec("pulling a", 100, 3), Rec("pulling a", 100, 4),
               Rec("pulling a", 100, 8), Rec("pulling a", 100, 9), Rec("pulling a", 100, 13),
               Rec("pulling a", 100, 100), Rec("pulling b", 1000, 0), Rec("pulling b", 1000, 990),
               Rec("verifying sha256 digest"), Rec("success")},
              {"m", kDigest});
  EXPECT_EQ(Prepare("m", kDigest), nullptr);
  std::vector<std::string> want = {"Downloading approved model m. This may take several minutes.",
                                   "Ollama: pulling manifest",
                                   "Model download: 4%",
                                   "Model download: 9%",
                                   "Model download: 100%",
                                   "Ollama: verifying sha256 digest",
                                   "Ollama: success",
                                   "Approved model downloaded and digest verified."};
  EXPECT_EQ(lines, want);
  auto pulls = srv.Requests();
  std::erase_if(pulls, [](const auto& r) { return r.path != "/api/pull"; });
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].method, "POST");
  EXPECT_EQ(pulls[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(pulls[0].body, R"({"name":"m","stream":true})");
}

TEST_F(OllamaTest, PullOutcomes) {
  struct Case {
    const char* what;
    std::vector<FakeOllamaServer::Model> before;
    std::optional<FakeReply> pull;  // scripted answer; none: the fake's stream
    std::vector<std::string> records;
    FakeOllamaServer::Model pulled;
    std::string want;  // "" for success
  } cases[] = {
      {"digest differs in letter case", {{"m", kUpperDigest}}, std::nullopt, {}, {"m", kUpperDigest},
       "approved Ollama model digest did not match the plan"},
      {"model still missing after the pull", {}, std::nullopt, {Rec("success")}, {},
       "approved Ollama model digest did not match the plan"},
      {"empty stream is a successful pull", {}, std::nullopt, {}, {"m", kDigest}, ""},
      {"error record after progress", {}, std::nullopt,
       {Rec("pulling", 10, 5), R"({"error":"pull model manifest: file does not exist"})"}, {"m", kDigest},
       "Ollama pull failed: pull model manifest: file does not exist"},
      {"pull answered 404", {}, FakeReply::Json(404, R"({"error":"x"})"), {}, {},
       "pull approved model returned 404 Not Found"},
      {"pull answered 500", {}, FakeReply::Status(500), {}, {}, "pull approved model returned 500 Internal Server Error"},
      {"stream ends inside a record", {}, FakeReply::Json(200, R"({"status":"pulling"}{"status":)"), {}, {},
       "read Ollama pull progress: unexpected EOF"},
      {"wrong field type", {}, FakeReply::Json(200, R"({"status":"a","total":"12"})"), {}, {},
       "read Ollama pull progress: pull record field of the wrong type"},
  };
  for (auto& c : cases) {
    FakeOllamaServer s(c.before);
    s.SetPull(c.records, c.pulled);
    if (c.pull) s.On("POST", "/api/pull", *c.pull);
    ollama.LoopbackURL = s.URL();
    EXPECT_EQ(base::Text(Prepare("m", kDigest)), c.want) << c.what;
  }
}

TEST_F(OllamaTest, NonJSONPullStreamIsAReadError) {
  srv.On("POST", "/api/pull", FakeReply::Text(200, "<html>oops</html>"));
  std::string err = base::Text(Prepare("m", kDigest));
  EXPECT_EQ(err.rfind("read Ollama pull progress: ", 0), 0u) << err;
}

TEST_F(OllamaTest, TagsFailuresBeforeThePullOnlyLeadToThePull) {
  srv.On("GET", "/api/tags", FakeReply::Text(200, "garbage"));
  srv.SetPull({Rec("success")}, {"m", kDigest});
  EXPECT_EQ(base::Text(Prepare("m", kDigest)), "approved Ollama model digest did not match the plan");
  EXPECT_EQ(srv.Count("/api/pull"), 1u);
  EXPECT_EQ(srv.Count("/api/tags"), 2u);
}

TEST_F(OllamaTest, MisbehavingPullEndsAtTheCallersContext) {
  struct Case {
    const char* what;
    FakeReply reply;
    const char* prefix;
  } cases[] = {
      {"no answer", FakeReply::Hang(), "pull approved model: "},
      {"endless records", FakeReply::Endless(200, "", Rec("pulling") + "\n"), "read Ollama pull progress: "},
      {"slow stream", [] {
         FakeReply r;
         for (int i = 0; i < 100; ++i) r.chunks.push_back(Rec("pulling", 100, i) + "\n");
         r.chunk_delay = 200ms;
         return r;
       }(), "read Ollama pull progress: "},
  };
  for (auto& c : cases) {
    srv.On("POST", "/api/pull", c.reply);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 700ms);
    auto start = std::chrono::steady_clock::now();
    base::Error err = ollama.Prepare(ctx, Client(600s), "m", kDigest);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << c.what;  // not the client's ten minutes
    EXPECT_EQ(base::Text(err).rfind(c.prefix, 0), 0u) << c.what << ": " << base::Text(err);
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << c.what << ": " << base::Text(err);
    cancel();
  }
}

TEST_F(OllamaTest, EndlessSingleRecordIsCutAtTheRecordLimit) {
  srv.On("POST", "/api/pull", FakeReply::Endless(200, R"({"status":")", "x"));
  EXPECT_EQ(base::Text(Prepare("m", kDigest, Client(60s))), "read Ollama pull progress: pull record too large");
}

TEST_F(OllamaTest, AProgramThatCannotStartIsReported) {
  TempDir bin;
  bin.Program("ollama", std::string("\x7f" "ELFgarbage", 10));
  ScopedEnv path("PATH", bin.path);
  srv.On("GET", "/api/version", FakeReply::Status(500));
  std::string err = base::Text(Prepare("m", kDigest));
  EXPECT_EQ(err.rfind("start Ollama: ", 0), 0u) << err;
  EXPECT_EQ(lines, std::vector<std::string>{"Ollama is not running; starting it on loopback."});
}

TEST(OllamaEnvironment, DropsOllamaHostAndTheRelayTokenAndBindsLoopback) {
  ScopedEnv port("OLVENRAY_TEST_OLLAMA_PORT", std::nullopt);
  ScopedEnv host("OLLAMA_HOST", "0.0.0.0:1");
  ScopedEnv token("OLVENRAY_RELAY_TOKEN", "secret-relay-token");
  ScopedEnv keep("OLVENRAY_KEEP_ME", "1");
  auto env = LoopbackOllamaEnvironment();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "OLLAMA_HOST=127.0.0.1:11434");
  int hosts = 0;
  bool kept = false;
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("OLVENRAY_RELAY_TOKEN=", 0), 0u);
    hosts += e.rfind("OLLAMA_HOST=", 0) == 0;
    kept |= e == "OLVENRAY_KEEP_ME=1";
  }
  EXPECT_EQ(hosts, 1);
  EXPECT_TRUE(kept);
}

TEST(OllamaEnvironment, TheTestPortSettingMovesServerAndEndpointTogether) {
  struct {
    std::optional<std::string> setting;
    const char* address;
  } cases[] = {
      {std::nullopt, "127.0.0.1:11434"}, {"45678", "127.0.0.1:45678"}, {"0", "127.0.0.1:11434"},
      {"65536", "127.0.0.1:11434"},      {"12x", "127.0.0.1:11434"},   {"", "127.0.0.1:11434"},
  };
  for (const auto& c : cases) {
    ScopedEnv port("OLVENRAY_TEST_OLLAMA_PORT", c.setting);
    EXPECT_EQ(LoopbackOllamaEnvironment().back(), std::string("OLLAMA_HOST=") + c.address) << c.address;
    EXPECT_EQ(Ollama().Endpoint(), std::string("http://") + c.address);
  }
}

// Records fed in arbitrary pieces frame and report the same.
TEST(PullProgressReader, FramesRecordsAcrossPieces) {
  std::string stream = std::string(" \n") + Rec("a") + Rec("b", 10, 5) + "\n\n null \t" + R"({"status":"c\"}{"})" +
                       "\r\n" + Rec("d", 4, 4) + "  ";
  std::vector<std::string> want = {"Ollama: a", "Model download: 50%", "Ollama: c\"}{", "Model download: 100%"};
  for (size_t piece : {size_t(1), size_t(2), size_t(7), stream.size()}) {
    std::vector<std::string> got;
    PullProgressReader r([&got](const std::string& l) { got.push_back(l); });
    for (size_t i = 0; i < stream.size(); i += piece) {
      ASSERT_EQ(r.Feed(stream.data() + i, std::min(piece, stream.size() - i)), nullptr) << piece;
    }
    EXPECT_EQ(r.Finish(), nullptr);
    EXPECT_EQ(got, want) << "piece " << piece;
  }
}

TEST(PullProgressReader, BadRecords) {
  struct Case {
    std::string stream;
    std::string want;
  } cases[] = {
      {"[1,2]", "read Ollama pull progress: cannot decode array as a pull record"},
      {"42 ", "read Ollama pull progress: cannot decode number as a pull record"},
      {R"({"completed":1.5,"total":2})", "read Ollama pull progress: pull record field of the wrong type"},
      {R"({"status":"a"})" "}", ""},  // the stray "}" is checked below
      {R"({"status":"a")", "read Ollama pull progress: unexpected EOF"},
      {R"({"error":"disk full","status":"x"})", "Ollama pull failed: disk full"},
  };
  for (const auto& c : cases) {
    PullProgressReader r([](const std::string&) {});
    base::Error err = r.Feed(c.stream.data(), c.stream.size());
    if (!err) err = r.Finish();
    if (c.want.empty()) {
      ASSERT_NE(err, nullptr) << c.stream;
      EXPECT_EQ(base::Text(err).rfind("read Ollama pull progress: ", 0), 0u) << base::Text(err);
    } else {
      EXPECT_EQ(base::Text(err), c.want) << c.stream;
    }
    // Once failed, the reader keeps its error.
    EXPECT_EQ(r.Feed("{}", 2), err);
  }
}

}  // namespace
}  // namespace adapters
