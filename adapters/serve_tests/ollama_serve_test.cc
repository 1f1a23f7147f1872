// "ollama serve" started by the adapter, played by the fake program of
// testing/fake-ollama. It binds Ollama's loopback address, which each test
// moves to a port of its own, so a real Ollama on the machine (or another
// test's server) is never in the way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "adapters/ollama.h"
#include "adapters/tests/adapter_test_env.h"
#include "base/json.h"
#include "testing/fake_runtime.h"

namespace adapters {
namespace {

using namespace std::chrono_literals;
using adapters_test::FakeOllamaDir;
using adapters_test::ScopedEnv;
using TempDir = adapters_test::ProgramDir;

constexpr const char* kDigest = "sha256:89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

base::HttpClient Client(std::chrono::milliseconds timeout = 5s) {
  base::HttpClientOptions o;
  o.timeout = timeout;
  return base::HttpClient(o);
}

// A loopback port nobody listens on now.
std::string FreePort() { return std::to_string(testing_support::FreeLoopbackPort()); }

bool PortAnswers() {
  base::HttpRequest req;
  req.url = "http://" + OllamaLoopbackAddress() + "/api/version";
  return Client(2s).Do(base::Context::Background(), req).ok();
}

// Polls cond every 20 ms for at most `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 when gone.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = stat.rfind(')');
  return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
}

class OllamaServeTest : public ::testing::Test {
 protected:
  OllamaServeTest()
      : port_("OLVENRAY_TEST_OLLAMA_PORT", FreePort()),
        path_("PATH", FakeOllamaDir()),
        record_env_("FAKE_OLLAMA_RECORD", tmp_.path + "/record.json"),
        host_("OLLAMA_HOST", "0.0.0.0:9"),
        token_("OLVENRAY_RELAY_TOKEN", "relay-secret"),
        keep_("OLVENRAY_KEEP_ME", "1") {
    ollama.Progress = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines.push_back(l);
    };
  }

  void SetUp() override {
    // Ollama's own port would be shared with whatever runs on the machine.
    ASSERT_NE(OllamaLoopbackAddress(), "127.0.0.1:11434") << "the test port setting was not taken up";
    ASSERT_FALSE(PortAnswers()) << "something already answers on " << OllamaLoopbackAddress();
  }

  void TearDown() override {
    if (pid_t pid = ServerPID(); pid > 0) {
      ::kill(pid, SIGTERM);
      // The adapter's waiter must reap it: no zombie is left behind.
      EXPECT_TRUE(Eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
          << "server " << pid << " state " << ProcState(pid);
    }
  }

  base::json::Value Record() const {
    std::ifstream f(tmp_.path + "/record.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto v = base::json::ParseExact(ss.str());
    return v.ok() ? *v : base::json::Value();
  }
  pid_t ServerPID() const {
    auto r = Record();
    return r.is_object() ? r.value("pid", 0) : 0;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines;
  }

  ScopedEnv port_;
  TempDir tmp_;
  ScopedEnv path_, record_env_, host_, token_, keep_;
  std::mutex mu_;
  Ollama ollama;
  std::vector<std::string> lines;
};

TEST_F(OllamaServeTest, StartsServeOnLoopbackWithoutTheRelayTokenAndLeavesItRunning) {
  ScopedEnv pull("FAKE_OLLAMA_PULL", std::string(R"({"name":"m","digest":")") + kDigest + "\"}");
  ScopedEnv slow("FAKE_OLLAMA_HEALTHY_AFTER_MS", "1200");  // answers 503 at first
  ASSERT_EQ(ollama.Prepare(base::Context::Background(), Client(), "m", kDigest), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Ollama is not running; starting it on loopback.",
                                               "Downloading approved model m. This may take several minutes.",
                                               "Approved model downloaded and digest verified."}));

  base::json::Value rec = Record();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["args"], base::json::Value::array({"serve"}));
  int hosts = 0;
  bool kept = false;
  for (const auto& e : rec["env"]) {
    std::string s = e.get<std::string>();
    EXPECT_NE(s.rfind("OLVENRAY_RELAY_TOKEN=", 0), 0u) << "relay token reached ollama serve";
    if (s.rfind("OLLAMA_HOST=", 0) == 0) {
      ++hosts;
      EXPECT_EQ(s, "OLLAMA_HOST=" + OllamaLoopbackAddress());
    }
    kept |= s == "OLVENRAY_KEEP_ME=1";
  }
  EXPECT_EQ(hosts, 1);
  EXPECT_TRUE(kept);
  // Its standard streams are the null device, and none of our descriptors
  // (sockets of the servers and clients open here) reached it.
  EXPECT_EQ(rec["fds"], base::json::Value::parse(R"({"0":"/dev/null","1":"/dev/null","2":"/dev/null"})"));

  // The server outlives preparation; the next preparation finds it healthy.
  pid_t pid = ServerPID();
  ASSERT_GT(pid, 0);
  EXPECT_NE(ProcState(pid), 'Z');
  EXPECT_NE(ProcState(pid), 0);
  lines.clear();
  ASSERT_EQ(ollama.Prepare(base::Context::Background(), Client(), "m", kDigest), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Approved model is already present; digest verified."});
  EXPECT_EQ(ServerPID(), pid);
}

TEST_F(OllamaServeTest, CancellingDuringTheWaitEndsAtOnceAndTheServerKeepsRunning) {
  ScopedEnv never("FAKE_OLLAMA_HEALTHY_AFTER_MS", "60000");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Once the server is up (it answers 503), cancel.
    if (Eventually([this] { return ServerPID() > 0; })) std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancelled = true;
    cancel();
  });
  base::Error err = ollama.Prepare(ctx, Client(), "m", kDigest);
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << base::Text(err);
  EXPECT_LT(returned_at - cancelled_at, 10s);  // not the server's 60 s
  pid_t pid = ServerPID();
  ASSERT_GT(pid, 0);
  char state = ProcState(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << state;
}

TEST_F(OllamaServeTest, ServerStartedElsewhereThanTheEndpointIsNeverHealthy) {
  // The endpoint answers 500, which counts as down; the started server binds
  // Ollama's loopback address whatever the endpoint, so the endpoint stays
  // down.
  testing_support::FakeOllamaServer other;
  other.On("GET", "/api/version", testing_support::FakeReply::Status(500));
  ollama.LoopbackURL = other.URL();
  // The time moves on by itself at each wait between the checks.
  auto clock = base::ManualClock::Jumping();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  EXPECT_EQ(base::Text(ollama.Prepare(ctx, Client(), "m", kDigest)), "Ollama did not become healthy");
  // Asked every half second for 30 s.
  EXPECT_EQ(clock->Now() - start, 30s);
  EXPECT_EQ(other.Count("/api/version"), 61u);
  EXPECT_TRUE(Eventually(PortAnswers)) << "the started server on Ollama's own address";
  EXPECT_EQ(other.Count("/api/pull"), 0u);
}

TEST_F(OllamaServeTest, HungHealthCheckReleasesTheCallerAtItsContext) {
  // The endpoint accepts and never answers; the caller's client would wait
  // ten minutes, the caller's context only half a second.
  testing_support::FakeOllamaServer hung;
  hung.On("GET", "/api/version", testing_support::FakeReply::Hang());
  ollama.LoopbackURL = hung.URL();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 500ms);
  auto start = std::chrono::steady_clock::now();
  base::Error err = ollama.Prepare(ctx, Client(600s), "m", kDigest);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not the client's ten minutes
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << base::Text(err);
  EXPECT_EQ(ServerPID(), 0) << "a server was started after the caller gave up";
  EXPECT_TRUE(Lines().empty());
  cancel();
}

}  // namespace
}  // namespace adapters
