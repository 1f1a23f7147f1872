// The service simulator itself: what other tests rely on it for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/service.h"
#include "testing/scratch.h"
#include "testing/service_sim.h"
#include "testing/testing.h"

namespace {

using base::Context;
using base::HttpClient;
using base::HttpClientOptions;
using base::HttpRequest;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;
using testing_support::StreamWrite;

// Each call builds a fresh client, so the threads in AnswersConcurrentRequests never share one
// client object.
HttpClient Client() {
  HttpClientOptions o;
  // A limit only: a busy machine with sanitizers takes seconds per handshake.
  o.timeout = std::chrono::seconds(60);
  return HttpClient(o);
}

// Every request carries the header X-Probe: p1, so tests can check that the sim records headers. A
// refused or cut connection comes back as a failed Result rather than as a status code.
base::Result<base::HttpResponse> Send(const std::string& method, const std::string& url, const std::string& body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = {{"X-Probe", "p1"}};
  return Client().Do(Context::Background(), r);
}


// Routes are matched in the order they were added, and the test expects the most recently added
// matching route to answer. The request method must equal the route's method, or the route's
// method must be "*". The path regex must match the whole path, without the query.
TEST(ServiceSimTest, RoutesAndRecords) {
  ServiceSim sim;
  sim.On("*", "/v1/.*", [](const RecordedRequest&) { return SimResponse::Json(200, "\"any\""); });
  sim.On("POST", "/v1/items/[0-9]+", [](const RecordedRequest& r) { return SimResponse::Json(201, r.body); });
  sim.On("GET", "/v1/items/7", [](const RecordedRequest&) { return SimResponse::Status(204); });

  struct Case {
    std::string method, path;
    int want_status;
  };
  // Trace for GET /v1/items/7: the "*" route and the exact GET route both match, and the GET route
  // was added last, so the answer is 204. The POST route is skipped because its method differs.
  const Case cases[] = {
      {"POST", "/v1/items/7?k=v%20w", 201},  // the later POST route wins over "*"
      {"GET", "/v1/items/7", 204},            // the latest route of all
      {"HEAD", "/v1/items/7", 204},           // HEAD is answered by GET routes
      {"PUT", "/v1/items/7", 200},            // only "*" takes PUT
      {"GET", "/v1", 404},                    // the regex matches the whole path
      {"GET", "/elsewhere", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Only the POST case sends a body. Its route echoes the body, which reqs[0].body checks below.
    auto resp = Send(c.method, sim.ServiceBaseURL() + c.path, c.method == "POST" ? "{\"n\":1}" : "");
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->status, c.want_status);
  }
  auto reqs = sim.Requests();
  // Requests that found no route, and got 404, are recorded too, so there is one record per case.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "POST");
  // The URL goes to the sim's base URL, yet the recorded host is the service host name, not a
  // loopback address.
  EXPECT_EQ(reqs[0].host, base::ServiceHost());
  EXPECT_EQ(reqs[0].path, "/v1/items/7");
  // The path and the query are split at '?', and the query keeps its percent-encoding as sent.
  EXPECT_EQ(reqs[0].query, "k=v%20w");
  EXPECT_EQ(reqs[0].body, "{\"n\":1}");
  // Header lookup ignores case ("x-probe" finds "X-Probe"), and an absent header reads as an empty
  // string rather than an error.
  EXPECT_EQ(reqs[0].Header("x-probe"), "p1");
  EXPECT_EQ(reqs[0].Header("X-Missing"), "");
  // The POST, GET, HEAD and PUT cases all hit /v1/items/7, which gives 4. GET /v1 does not match
  // this regex either.
  EXPECT_EQ(sim.RequestsTo("/v1/items/[0-9]+").size(), 4u);
  EXPECT_EQ(sim.RequestsTo("/elsewhere").size(), 1u);

  // Reset drops the routes as well as the records: the GET that answered 204 before now gets 404.
  sim.Reset();
  EXPECT_TRUE(sim.Requests().empty());
  auto after = Send("GET", sim.ServiceBaseURL() + "/v1/items/7");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(sim.DeviceAgentURL(), base::ServiceBaseURL() + "/device-agent/v1");
}

// There are three ways to give a body: a stream with a declared length, a stream without one, and
// a fixed string. Each must arrive byte for byte.
TEST(ServiceSimTest, BodiesOfEveryShape) {
  ServiceSim sim;
  const std::string payload(300000, 'p');
  sim.On("GET", "/fixed", [&](const RecordedRequest&) {
    SimResponse r;
    r.content_length = static_cast<long long>(payload.size());
    // The two writes add up to 100000 + 200000 = 300000 bytes, exactly content_length. The &&
    // skips the second write once the first reports failure.
    r.stream = [&](const StreamWrite& w) { return w(payload.data(), 100000) && w(payload.data() + 100000, 200000); };
    return r;
  });
  sim.On("GET", "/chunked", [&](const RecordedRequest&) {
    SimResponse r;
    r.headers = {{"Content-Type", "application/x-test"}};
    // No content_length is set here, so the answer is expected to use chunked transfer encoding.
    // The handler's Content-Type must still pass through.
    r.stream = [&](const StreamWrite& w) { return w(payload.data(), payload.size()); };
    return r;
  });
  sim.On("GET", "/plain", [&](const RecordedRequest&) {
    SimResponse r;
    r.body = payload;
    r.headers = {{"ETag", "\"e1\""}};
    return r;
  });
  // Each literal is copied into a std::string, so the == checks below compare contents, not
  // pointers.
  for (const std::string path : {"/fixed", "/chunked", "/plain"}) {
    SCOPED_TRACE(path);
    auto resp = Send("GET", sim.ServiceBaseURL() + path);
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, payload);
    if (path == "/fixed") {
      EXPECT_EQ(resp->Header("Content-Length").value_or(""), std::to_string(payload.size()));
    }
    if (path == "/chunked") {
      EXPECT_EQ(resp->Header("Transfer-Encoding").value_or(""), "chunked");
      EXPECT_EQ(resp->Header("Content-Type").value_or(""), "application/x-test");
    }
    if (path == "/plain") {
      EXPECT_EQ(resp->Header("ETag").value_or(""), "\"e1\"");
    }
  }
}

TEST(ServiceSimTest, AnswersConcurrentRequests) {
  constexpr int kClients = 8;
  ServiceSim sim;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each answer waits for all clients to arrive: only a server that serves
  // them at once can answer 200.
  sim.On("GET", "/together", [&](const RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    // The predicate is checked again on every wakeup. wait_for returns false only if 20 seconds
    // pass with fewer than kClients arrivals, which turns a sim that serves one request at a time
    // into 500s instead of a hang.
    bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kClients; });
    return SimResponse::Status(all ? 200 : 500);
  });
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto r = Send("GET", sim.ServiceBaseURL() + "/together");
      // Each thread writes only its own slot, so statuses needs no lock. A transport failure is
      // marked as -1.
      statuses[i] = r.ok() ? r->status : -1;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kClients, 200));
}

// One request over a raw connection to the sim's plain port, sent after
// `pause`, and the whole answer as the bytes came.
std::string RawExchange(const ServiceSim& sim, const std::string& request,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // Failures come back as short text in place of an answer. The caller's prefix checks then fail
  // and print that text.
  if (!fd.valid()) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(sim.plain_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The plain port takes raw HTTP text with no TLS handshake, which is what lets a hand-written
  // request be sent.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  std::this_thread::sleep_for(pause);
  // The request goes out in a single write, and a short write counts as a failure.
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "write failed";
  std::string answer;
  char buf[4096];
  // Reading stops at end of stream or on an error. The callers send Connection: close so the sim
  // ends the stream; without it this loop would block.
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

// A client on a busy machine may be paused between its connection and its
// request; the sim waits for it as long as the clients wait for the sim.
TEST(ServiceSimTest, WaitsForASlowClient) {
  ServiceSim sim;
  sim.On("GET", "/slow", [](const RecordedRequest&) { return SimResponse::Json(200, "\"late\""); });
  // The pause stands for a client the scheduler left waiting after its
  // connection; the sim once closed a connection silent for a second.
  const std::string answer = RawExchange(
      sim, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", std::chrono::milliseconds(1500));
  // rfind with position 0 is a prefix test: the answer must start with the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"late\""), std::string::npos) << answer;
}

// A 204 or 304 never carries a body, whatever the handler gave: bytes after
// one would be read as the start of the next answer on a kept connection.
TEST(ServiceSimTest, AnswersWithoutABodyCarryNone) {
  ServiceSim sim;
  sim.On("GET", "/status/.*", [](const RecordedRequest& r) {
    // The status is parsed from the path, so "/status/304" answers 304, and every answer is given
    // a JSON body that must not be sent.
    return SimResponse::Json(std::stoi(r.path.substr(std::string("/status/").size())), "\"dropped\"");
  });
  for (const std::string status : {"204", "304"}) {
    SCOPED_TRACE(status);
    const std::string answer =
        RawExchange(sim, "GET /status/" + status + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + status, 0), 0u) << answer;
    // The headers end at the first blank line, so everything after it is body and must be empty.
    size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end + 4), "") << answer;
  }
}

// Both sims serve the service host by default, and each adds one host of its own. While the second
// one lives, the shared host goes to it. Once it is destroyed, the shared host falls back to the
// first sim and two.example no longer connects.
TEST(ServiceSimTest, TwoSimsAtOnce) {
  auto first = std::make_unique<ServiceSim>(std::vector<std::string>{"one.example"});
  first->On("GET", "/who", [](const RecordedRequest&) { return SimResponse::Json(200, "1"); });
  {
    ServiceSim second({"two.example"});
    second.On("GET", "/who", [](const RecordedRequest&) { return SimResponse::Json(200, "2"); });
    struct Case {
      std::string url, want;
    };
    // The newest sim wins for the host both serve.
    for (const auto& c : std::vector<Case>{{"https://one.example/who", "1"},
                                           {"https://two.example/who", "2"},
                                           {base::ServiceBaseURL() + "/who", "2"}}) {
      SCOPED_TRACE(c.url);
      auto r = Send("GET", c.url);
      ASSERT_TRUE(r.ok()) << base::Text(r.error());
      EXPECT_EQ(r->body, c.want);
    }
  }
  auto back = Send("GET", base::ServiceBaseURL() + "/who");
  ASSERT_TRUE(back.ok()) << base::Text(back.error());
  EXPECT_EQ(back->body, "1");
  // With the second sim gone, nothing answers two.example, so the request fails at transport.
  EXPECT_FALSE(Send("GET", "https://two.example/who").ok());
}

// The public key decodes to 32 bytes and a signature is 64 bytes. A signature from sim b must fail
// under sim a's key, so every sim makes its own key pair.
TEST(ServiceSimTest, SigningKeyIsItsOwn) {
  ServiceSim a;
  ServiceSim b;
  auto pub = base::Base64Decode(a.PublicKeyBase64());
  ASSERT_TRUE(pub.has_value());
  ASSERT_EQ(pub->size(), 32u);
  const std::string msg = "olvenray-execution-v1\nbody";
  std::string sig = a.Sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(base::Ed25519Verify(*pub, msg, sig));
  EXPECT_EQ(base::Base64Decode(a.SignBase64(msg)).value_or(""), sig);  // Ed25519 is deterministic
  // A single appended byte must break verification.
  EXPECT_FALSE(base::Ed25519Verify(*pub, msg + "x", sig));
  EXPECT_FALSE(base::Ed25519Verify(*pub, msg, b.Sign(msg)));
  EXPECT_NE(a.PublicKeyBase64(), b.PublicKeyBase64());
}

// The CA certificate sits alone in a folder of its own, and the folder must be gone once the sim
// is destroyed.
TEST(ServiceSimTest, CaFolderGoesWithTheSim) {
  std::string dir;
  {
    ServiceSim sim;
    ASSERT_TRUE(std::filesystem::exists(sim.ca_file()));
    dir = std::filesystem::path(sim.ca_file()).parent_path().string();
    auto pem = base::ReadFile(sim.ca_file());
    ASSERT_TRUE(pem.ok());
    EXPECT_NE(pem->find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(pem->find("PRIVATE KEY"), std::string::npos);
    // Only the CA certificate is written; keys stay in memory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ServiceSimTest, ShutsDownWithAHandlerStillBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto sim = std::make_unique<ServiceSim>();
  // released is copied into the handler as a shared_future, so the handler's copy stays valid
  // until the promise is set at the end.
  sim->On("GET", "/stuck", [&, released](const RecordedRequest&) {
    entered.set_value();
    released.wait();  // ignores the sim's own stop
    return SimResponse::Status(200);
  });
  const std::string url = sim->ServiceBaseURL() + "/stuck";
  auto call = std::async(std::launch::async, [url] {
    HttpClientOptions o;
    o.timeout = std::chrono::seconds(30);
    return HttpClient(o).Do(Context::Background(), HttpRequest{"GET", url, {}, ""});
  });
  // Waiting for entered makes sure the request is inside the handler before shutdown starts, so
  // the test covers a busy connection and not an idle one.
  entered.get_future().wait();
  sim.reset();  // must return although the handler never does on its own
  // The shutdown cut the busy connection: the call ends while the handler
  // still waits, without an answer and before its own time-out.
  auto resp = call.get();
  // The release comes only after call.get(). Releasing first could let the handler answer 200
  // before the cut.
  release.set_value();
  ASSERT_FALSE(resp.ok()) << "answered " << resp->status;
  // Returning without a response must show up as a transport error, not as some status.
  EXPECT_TRUE(base::Is(resp.error(), base::ErrHttpTransport)) << base::Text(resp.error());
}

TEST(ServiceSimTest, ChildEnvironmentReachesTheSim) {
#ifndef OLVENRAY_TEST_HOOKS
  GTEST_SKIP() << "test hooks are off in this build";
#else
  ServiceSim sim({"hub.example"});
  sim.On("GET", "/ok", [](const RecordedRequest&) { return SimResponse::Status(200); });
  auto env = sim.ChildEnv();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env["OLVENRAY_TEST_CA_FILE"], sim.ca_file());
  EXPECT_EQ(env["OLVENRAY_TEST_CONNECT_TO"], base::ServiceHost() + ":443:127.0.0.1:" + std::to_string(sim.port()) +
                                                 ",hub.example:443:127.0.0.1:" + std::to_string(sim.port()));
  // What a child does: read both from its environment at first use.
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  // Reset makes the next client read the variables just set, since they are read at first use.
  base::testhooks::Reset();
  auto resp = Send("GET", "https://hub.example/ok");
  ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(sim.Requests().at(0).host, "hub.example");
  // After the variables are removed and the hooks reset, hub.example no longer resolves to the
  // sim, so the request below fails.
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  base::testhooks::Reset();
  EXPECT_FALSE(Send("GET", "https://hub.example/ok").ok());
#endif
}

TEST(ServiceSimProgram, ServesTheScriptAndLogsRequests) {
#ifndef OLVENRAY_TEST_HOOKS
  GTEST_SKIP() << "test hooks are off in this build";
#else
  testing_support::ScratchDir scratch("olv-simtest");
  const std::string dir = scratch.path();
  const std::string script = dir + "/script.json";
  const std::string ready = dir + "/ready.json";
  const std::string log = dir + "/log.jsonl";
  // The first script entry gives a method, a path regex, a status, a JSON object body and a
  // header. The second gives only a path and a string body. The test expects that entry to answer
  // a GET with 200.
  ASSERT_EQ(base::WriteFileAtomic(script,
                                  R"([{"method":"POST","path":"/device-agent/v1/devices/[^/]+/presence","status":202,)"
                                  R"("body":{"z":1,"a":[true]},"headers":{"X-Sim":"yes"}},)"
                                  R"({"path":"/text","body":"plain words"}])",
                                  0644),
            nullptr);
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(log_fd, 0);
  base::ProcessSpec cmd;
  cmd.path = testing_support::BuildDir() + "/testing/sim/olvenray-service-sim";
  // The arguments mix "--flag value" with "-flag=value", and the test relies on the program
  // accepting both.
  cmd.args = {"--hosts", "hub.example,cdn.hub.example", "-script=" + script, "--ready-file", ready};
  // Child stdout goes into the log file and child stderr to this test's stderr. The parent's copy
  // of log_fd is closed once the child has started.
  cmd.extra_fds = {{1, log_fd}, {2, STDERR_FILENO}};
  auto proc = base::Process::Start(cmd);
  close(log_fd);
  ASSERT_TRUE(proc.ok()) << base::Text(proc.error());

  // Wait for the ready file (bounded by the context).
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  // The loop polls every 10 ms. It ends when the ready file appears or when the 30-second context
  // ends. In the second case the ReadFile below fails with the "never became ready" message.
  while (!std::filesystem::exists(ready) && !ctx->WaitFor(std::chrono::milliseconds(10))) {
  }
  cancel();
  auto text = base::ReadFile(ready);
  ASSERT_TRUE(text.ok()) << "simulator never became ready";
  auto info = base::json::ParseExact(*text);
  ASSERT_TRUE(info.ok());
  const int port = (*info)["port"].get<int>();
  EXPECT_GT(port, 0);
  // The child, like the in-process sim, has a 32-byte Ed25519 public key.
  EXPECT_EQ(base::Base64Decode((*info)["public_key"].get<std::string>()).value_or("").size(), 32u);
  std::string connect_to = (*info)["connect_to"].get<std::string>();
  EXPECT_NE(connect_to.find("cdn.hub.example:443:127.0.0.1:" + std::to_string(port)), std::string::npos);

  base::testhooks::SetExtraCA((*info)["ca_file"].get<std::string>());
  std::vector<std::string> entries;
  // The loop splits at each comma. For "a,b": start 0 finds the comma at 1 and takes "a", start 2
  // hits the end and takes "b", and start 4 exceeds the size of 3, so the loop stops. An empty
  // string yields one empty entry.
  for (size_t start = 0; start <= connect_to.size();) {
    size_t comma = connect_to.find(',', start);
    if (comma == std::string::npos) comma = connect_to.size();
    entries.push_back(connect_to.substr(start, comma - start));
    start = comma + 1;
  }
  // From here this process's client trusts the child's CA and sends each listed host to its port.
  base::testhooks::SetConnectTo(entries);

  auto presence = Send("POST", base::ServiceBaseURL() + "/device-agent/v1/devices/d-1/presence", "{}");
  ASSERT_TRUE(presence.ok()) << base::Text(presence.error());
  EXPECT_EQ(presence->status, 202);
  // The object body is sent compact with its keys in script order (z before a), and Content-Type
  // is set to application/json.
  EXPECT_EQ(presence->body, R"({"z":1,"a":[true]})");
  EXPECT_EQ(presence->Header("X-Sim").value_or(""), "yes");
  EXPECT_EQ(presence->Header("Content-Type").value_or(""), "application/json");
  // This request goes through the extra host cdn.hub.example, with a query that the log must keep.
  auto text_resp = Send("GET", "https://cdn.hub.example/text?q=1");
  ASSERT_TRUE(text_resp.ok()) << base::Text(text_resp.error());
  EXPECT_EQ(text_resp->status, 200);
  EXPECT_EQ(text_resp->body, "plain words");
  // A path no script entry matches gets 404, and it is still logged.
  auto missing = Send("GET", base::ServiceBaseURL() + "/nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);

  (*proc)->Signal(SIGTERM);
  auto [wctx, wcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto code = (*proc)->Wait(wctx);
  wcancel();
  ASSERT_TRUE(code.has_value()) << "simulator did not stop on SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists((*info)["ca_file"].get<std::string>()));

  std::ifstream in(log);
  std::vector<base::json::Value> lines;
  // The log holds one JSON object per line, one per request, in arrival order.
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::ParseExact(line);
    ASSERT_TRUE(v.ok()) << line;
    lines.push_back(*v);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["host"], base::ServiceHost());
  EXPECT_EQ(lines[0]["path"], "/device-agent/v1/devices/d-1/presence");
  EXPECT_EQ(lines[0]["body"], "{}");
  EXPECT_EQ(lines[0]["status"], 202);
  // Logged header names keep the case they were sent with.
  EXPECT_EQ(lines[0]["headers"]["X-Probe"], "p1");
  EXPECT_EQ(lines[1]["host"], "cdn.hub.example");
  EXPECT_EQ(lines[1]["query"], "q=1");
  EXPECT_EQ(lines[2]["status"], 404);
#endif
}

// Each bad script must end the program with exit code 2 and a message prefixed with the program
// name, and the ready file must never be written. The four cases are a parse error, a non-array
// top level, an entry with no path, and a regex that does not compile.
TEST(ServiceSimProgram, BadScriptIsRefused) {
  testing_support::ScratchDir scratch("olv-simtest");
  const std::string dir = scratch.path();
  struct Case {
    std::string name, script;
  };
  const Case cases[] = {
      {"not-json", "[{"},
      {"not-array", R"({"path":"/x"})"},
      {"no-path", R"([{"method":"GET"}])"},
      {"bad-regex", R"([{"path":"(["}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir + "/" + c.name + ".json";
    ASSERT_EQ(base::WriteFileAtomic(script, c.script, 0644), nullptr);
    base::ProcessSpec cmd;
    cmd.path = testing_support::BuildDir() + "/testing/sim/olvenray-service-sim";
    // This run uses the separate-argument form of --script.
    cmd.args = {"--script", script, "--ready-file", dir + "/ready-" + c.name};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    // RunProcess waits for the child to exit, bounded by the 30-second context, and collects its
    // exit code and stderr.
    auto res = base::RunProcess(ctx, cmd);
    cancel();
    ASSERT_TRUE(res.ok()) << base::Text(res.error());
    EXPECT_EQ(res->exit_code, 2);
    EXPECT_NE(res->err.find("olvenray-service-sim: "), std::string::npos) << res->err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/ready-" + c.name));
  }
}

}  // namespace
