// Kept connections: reuse, replacement of a connection the server closed,
// and no request ever sent twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/sys.h"
#include "testing/service_sim.h"

namespace {

using base::Context;
using base::HttpClient;
using base::HttpClientOptions;
using base::HttpRequest;
using testing_support::ServiceSim;

// What the server does with one request it has read whole.
enum class Then {
  kAnswer,          // a small answer; the connection stays open
  kAnswerAndClose,  // the same, then the connection is closed (while the client idles)
  kClose,           // closed without an answer
  kLargeAnswer,     // a 404 with a 1 MiB body; the connection stays open
  kSmallAnswer,     // a 404 with a 1 KiB body; the connection stays open
  // Closed while the request's body comes in (after its first MiB), the
  // rest unread:
  kCloseInBody,      // close alert, then the socket closed (a reset, as data is unread)
  kHalfCloseInBody,  // close alert and end of stream; nothing more is read
  kResetInBody,      // a reset alone
};

// A keep-alive HTTP/1.1 server on a loopback port, over TLS with the sim's
// identity (or plain), run by a script of what to do with the n-th request
// of each connection. Counts connections and records every request it read.
class KeptServer {
 public:
  using Script = std::function<Then(int request_on_connection)>;

  // `announce` is sent as the answers' Keep-Alive header when not empty;
  // `port` 0 takes any free port.
  KeptServer(const ServiceSim* tls_identity, Script script, std::string announce = "", int port = 0)
      : script_(std::move(script)), announce_(std::move(announce)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that went away is no fault here
    if (tls_identity) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(tls_identity->ServerIdentity().cert_pem.data(), -1);
      BIO* kb = BIO_new_mem_buf(tls_identity->ServerIdentity().key_pem.data(), -1);
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
        ADD_FAILURE() << "kept server: cannot load the identity";
      }
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart on the port just left
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "kept server: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
        open_fds_.push_back(c);
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }

  ~KeptServer() {
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : open_fds_) shutdown(c, SHUT_RDWR);  // ends reads of kept connections
    }
    for (auto& w : workers_) w.join();
    for (int c : open_fds_) close(c);
    close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string Url(const std::string& path) const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  int Connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits (bounded) until the server has closed `n` connections itself.
  bool WaitClosed(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= n; });
  }

 private:
  // One connection: TLS or plain reads and writes.
  struct Conn {
    int fd;
    SSL* ssl;
    int Read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(read(fd, buf, n)); }
    bool Write(const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                    : static_cast<int>(write(fd, s.data() + off, s.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    }
  };

  std::string Answer(int status, size_t body_size) const {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           (announce_.empty() ? "" : "\r\nKeep-Alive: " + announce_) +
           "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b');
  }

  void Serve(int fd) {
    Conn conn{fd, nullptr};
    if (ctx_) {
      conn.ssl = SSL_new(ctx_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        Finish(conn, false);
        return;
      }
    }
    std::string in;
    char buf[16384];
    for (int n = 1;; ++n) {
      // One request: its head, then as many body bytes as it announces.
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        int got = conn.Read(buf, sizeof buf);
        if (got <= 0) return Finish(conn, false);
        in.append(buf, static_cast<size_t>(got));
      }
      size_t length = 0;
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
        length = std::stoul(in.substr(at + 16));
      }
      const Then then = script_(n);
      if (then == Then::kCloseInBody || then == Then::kHalfCloseInBody || then == Then::kResetInBody) {
        // The client is surely writing the body by now, and far from done.
        while (in.size() < head_end + 4 + std::min<size_t>(length, 1 << 20)) {
          int got = conn.Read(buf, sizeof buf);
          if (got <= 0) return Finish(conn, false);
          in.append(buf, static_cast<size_t>(got));
        }
        return Abort(conn, then);
      }
      while (in.size() < head_end + 4 + length) {
        int got = conn.Read(buf, sizeof buf);
        if (got <= 0) return Finish(conn, false);
        in.append(buf, static_cast<size_t>(got));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(in.substr(0, in.find("\r\n")) + " " + in.substr(head_end + 4, length));
      }
      in.erase(0, head_end + 4 + length);
      switch (then) {
        case Then::kAnswer:
          if (!conn.Write(Answer(200, 2))) return Finish(conn, false);
          break;
        case Then::kAnswerAndClose:
          (void)conn.Write(Answer(200, 2));
          return Finish(conn, true);
        case Then::kClose:
          return Finish(conn, true);
        case Then::kLargeAnswer:
          // A client that stops reading may close while this is written.
          if (!conn.Write(Answer(404, 1 << 20))) return Finish(conn, false);
          break;
        case Then::kSmallAnswer:
          // Head and body in one write (one TLS record): the client has the
          // whole body when it reads the head, so keeping the connection
          // never waits on the drain's short time, however busy the machine.
          if (!conn.Write(Answer(404, 1024))) return Finish(conn, false);
          break;
        case Then::kCloseInBody:
        case Then::kHalfCloseInBody:
        case Then::kResetInBody:
          break;
      }
    }
  }

  void Finish(Conn& conn, bool by_server) {
    if (conn.ssl) {
      if (by_server) SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    shutdown(conn.fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mu_);
    if (by_server) ++closed_;
    cv_.notify_all();
  }

  // Closes the connection as a server does whose idle time ran out just as
  // the request came, in one of three ways: its close alert, then the socket
  // with the request's rest unread, which resets the connection; the close
  // alert and the end of its stream, the socket left open and unread (the
  // client's writes stall, only the end shows); or a reset alone.
  void Abort(Conn& conn, Then how) {
    if (conn.ssl) {
      if (how != Then::kResetInBody) SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (how == Then::kHalfCloseInBody) {
      shutdown(conn.fd, SHUT_WR);
    } else {
      if (how == Then::kResetInBody) {
        const linger now{1, 0};
        setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), conn.fd), open_fds_.end());
      close(conn.fd);
    }
    ++closed_;
    cv_.notify_all();
  }

  Script script_;
  std::string announce_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;  // closed by the test's end only, so never reused meanwhile
  int connections_ = 0;
  int closed_ = 0;
  std::vector<std::string> requests_;
};

HttpRequest Req(const std::string& method, const std::string& url, std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

// The TLS server is trusted through the test-only extra CA.
#ifdef OLVENRAY_TEST_HOOKS
#define SKIP_WITHOUT_HOOKS()
#else
#define SKIP_WITHOUT_HOOKS() GTEST_SKIP() << "test hooks are off in this build"
#endif

HttpClient Client() {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(20);
  return HttpClient(o);
}

// Plain HTTP (the runtimes on this machine) keeps its connections where the
// platform can acknowledge answers at once, else opens one per call.
const bool kPlainKept = base::sys::AckAtOnceSupported();

// The connections `calls` sequential calls on one kept connection take.
int Kept(int calls, bool plain) { return plain && !kPlainKept ? calls : 1; }

// Both kinds of server: TLS (the service) and plain (a runtime).
struct Kind {
  bool plain;
  const char* name;
};
constexpr Kind kKinds[] = {{false, "https"}, {true, "plain http"}};

TEST(HttpConnections, ACallAndItsCopiesKeepOneConnection) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  KeptServer server(&sim, [](int) { return Then::kAnswer; });
  const HttpClient client = Client();
  for (int i = 0; i < 3; ++i) {
    const HttpClient& use = i == 2 ? client.Copy(std::chrono::seconds(5)) : client;
    auto resp = use.Do(Context::Background(), Req(i == 1 ? "POST" : "GET", server.Url("/k"), "x"));
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->body, "bb");
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 3u);

  // Another client has connections of its own.
  ASSERT_TRUE(Client().Do(Context::Background(), Req("GET", server.Url("/k"))).ok());
  EXPECT_EQ(server.Connections(), 2);
}

// The trusted certificates are parsed once for the process, not once per
// pooled handle: a call nested in another's body (a second handle) and
// another client's call verify the server with the same store.
TEST(HttpConnections, PooledHandlesShareOneParsedTrustStore) {
  SKIP_WITHOUT_HOOKS();
#ifdef OLVENRAY_TEST_HOOKS
  ServiceSim sim;  // sets a new extra CA: the next TLS call parses the store
  KeptServer server(&sim, [](int) { return Then::kAnswer; });
  const int before = base::testhooks::TrustStoresBuilt();
  const HttpClient client = Client();
  const HttpClient copy = client.Copy(std::chrono::seconds(5));
  base::Result<base::HttpResponse> nested = base::NewError("not called");
  base::BodySink sink;
  sink.on_data = [&](const char*, size_t) -> base::Error {
    if (!nested.ok()) nested = copy.Do(Context::Background(), Req("GET", server.Url("/nested")));
    return nullptr;
  };
  auto outer = client.Stream(Context::Background(), Req("GET", server.Url("/outer")), sink);
  ASSERT_TRUE(outer.ok()) << base::Text(outer.error());
  ASSERT_TRUE(nested.ok()) << base::Text(nested.error());
  ASSERT_TRUE(Client().Do(Context::Background(), Req("GET", server.Url("/other"))).ok());
  EXPECT_EQ(server.Connections(), 3);  // one per handle
  EXPECT_EQ(base::testhooks::TrustStoresBuilt() - before, 1);
#endif
}

// A kept connection that dies after the server read the request is never
// given the request again: the call fails and the server saw it once.
TEST(HttpConnections, ARequestTheServerReadIsNeverSentAgain) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  struct Case {
    std::string method, body;
  };
  const Case cases[] = {{"POST", R"({"status":"done"})"}, {"POST", ""}, {"GET", ""}};
  struct Run {
    Kind kind;
    Case call;
  };
  std::vector<Run> runs;
  for (const auto& kind : kKinds) {
    if (kind.plain && !kPlainKept) continue;  // nothing is kept to die
    for (const auto& c : cases) runs.push_back({kind, c});
  }
  for (const auto& [kind, c] : runs) {
    SCOPED_TRACE(std::string(kind.name) + " " + c.method + " body " + std::to_string(c.body.size()));
    // The first request of a connection is answered; the second is read,
    // counted, and the connection closed without an answer.
    KeptServer server(kind.plain ? nullptr : &sim, [](int n) { return n == 1 ? Then::kAnswer : Then::kClose; });
    const HttpClient client = Client();
    auto first = client.Do(Context::Background(), Req("GET", server.Url("/first")));
    ASSERT_TRUE(first.ok()) << base::Text(first.error());

    auto second = client.Do(Context::Background(), Req(c.method, server.Url("/second"), c.body));
    ASSERT_FALSE(second.ok()) << "answered " << second->status;
    EXPECT_TRUE(base::Is(second.error(), base::ErrHttpTransport)) << base::Text(second.error());
    // (curl may open a new connection for it, but sends nothing on it.)
    EXPECT_THAT(server.Requests(),
                testing::ElementsAre("GET /first HTTP/1.1 ", c.method + " /second HTTP/1.1 " + c.body));
  }
}

// A connection the server closed while the client idled is replaced before
// anything is written on it: no failure, each request seen once.
TEST(HttpConnections, AConnectionClosedWhileIdleIsReplaced) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    KeptServer server(kind.plain ? nullptr : &sim, [](int) { return Then::kAnswerAndClose; });
    const HttpClient client = Client();
    for (int i = 1; i <= 3; ++i) {
      auto resp = client.Do(Context::Background(), Req("POST", server.Url("/call"), "n=" + std::to_string(i)));
      ASSERT_TRUE(resp.ok()) << "call " << i << ": " << base::Text(resp.error());
      ASSERT_TRUE(server.WaitClosed(i)) << "waited for the server to close connection " << i;
    }
    EXPECT_EQ(server.Connections(), 3);
    EXPECT_THAT(server.Requests(), testing::ElementsAre("POST /call HTTP/1.1 n=1", "POST /call HTTP/1.1 n=2",
                                                        "POST /call HTTP/1.1 n=3"));
  }
}

// A server that restarts on its port (the old process gone, its kept
// connections with it; a runtime, most often) costs no failed call: the
// next call connects anew, and the calls after it keep that connection.
TEST(HttpConnections, AServerRestartedOnItsPortIsReachedAnew) {
  ServiceSim sim;
  for (const auto& kind : kKinds) {
#ifndef OLVENRAY_TEST_HOOKS
    if (!kind.plain) continue;  // the TLS server is trusted through the test hooks
#endif
    SCOPED_TRACE(kind.name);
    const ServiceSim* identity = kind.plain ? nullptr : &sim;
    const HttpClient client = Client();
    auto first = std::make_unique<KeptServer>(identity, [](int) { return Then::kAnswer; });
    const int port = first->Port();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Do(Context::Background(), Req("GET", first->Url("/health"))).ok());
    EXPECT_EQ(first->Connections(), Kept(2, kind.plain));
    first.reset();  // shuts its kept connections

    KeptServer second(identity, [](int) { return Then::kAnswer; }, "", port);
    ASSERT_EQ(second.Port(), port);
    for (int i = 0; i < 3; ++i) {
      auto resp = client.Do(Context::Background(), Req("POST", second.Url("/tokenize"), "{}"));
      ASSERT_TRUE(resp.ok()) << "call " << i << " after the restart: " << base::Text(resp.error());
      EXPECT_EQ(resp->body, "bb");
    }
    EXPECT_EQ(second.Connections(), Kept(3, kind.plain));
    EXPECT_EQ(second.Requests(), std::vector<std::string>(3, "POST /tokenize HTTP/1.1 {}"));
  }
}

// The service's kept connection and a runtime's are kept apart: the
// runtime closing its connection, or announcing a short idle time, never
// costs the service's.
TEST(HttpConnections, ARuntimesConnectionNeverCostsTheServicesOne) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = Context::WithClock(Context::Background(), clock);
  KeptServer service(&sim, [](int) { return Then::kAnswer; }, "timeout=75");
  KeptServer closing(nullptr, [](int) { return Then::kAnswerAndClose; });
  KeptServer brief(nullptr, [](int) { return Then::kAnswer; }, "timeout=1");
  const HttpClient client = Client();
  ASSERT_TRUE(client.Do(ctx, Req("GET", service.Url("/poll"))).ok());
  ASSERT_TRUE(client.Copy(std::chrono::seconds(5)).Do(ctx, Req("GET", closing.Url("/health"))).ok());
  ASSERT_TRUE(closing.WaitClosed(1)) << "waited for the runtime to close its connection";
  ASSERT_TRUE(client.Do(ctx, Req("GET", service.Url("/poll"))).ok());
  ASSERT_TRUE(client.Do(ctx, Req("GET", brief.Url("/props"))).ok());
  clock->Advance(std::chrono::milliseconds(600));  // past half of the runtime's idle time
  ASSERT_TRUE(client.Do(ctx, Req("GET", service.Url("/poll"))).ok());
  EXPECT_EQ(service.Connections(), 1);
  EXPECT_EQ(service.Requests().size(), 3u);
  cancel();
}

// A kept connection the server closes just as the next request goes out
// (its idle time ran out at that moment) dies before the request's body is
// all written: the server cannot have acted on it, so it goes once more on
// a new connection and the call succeeds. The body is far larger than the
// socket buffers, so the close always comes while it is being written;
// whether curl then meets it on a write or on the read it makes between
// writes (a reset, or the end of the stream, after which curl's own resend
// is refused) must not matter.
TEST(HttpConnections, AConnectionClosedAsTheRequestGoesOutIsReplaced) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  const std::pair<Then, const char*> cases[] = {
      {Then::kCloseInBody, "close alert, then reset"},
      {Then::kHalfCloseInBody, "close alert and end of stream"},
      {Then::kResetInBody, "reset alone"},
  };
  const std::string body(32 << 20, 'x');
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    const Then close_as = how;
    KeptServer server(&sim, [close_as](int n) { return n == 1 ? Then::kAnswer : close_as; });
    const HttpClient client = Client();
    ASSERT_TRUE(client.Do(Context::Background(), Req("GET", server.Url("/first"))).ok());

    auto resp = client.Do(Context::Background(), Req("POST", server.Url("/second"), body));
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->body, "bb");
    // (curl itself may open a connection for a second try first; nothing is
    // sent on it.)
    EXPECT_GE(server.Connections(), 2);
    auto requests = server.Requests();  // whole requests only
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /first HTTP/1.1 ");
    EXPECT_TRUE(requests[1] == "POST /second HTTP/1.1 " + body) << requests[1].substr(0, 40) << "...";
  }
}

// A server that announces how long it keeps an idle connection closes it at
// that moment, possibly while the next request is on its way: from half of
// that time on the connection is not used again. (The server here never
// closes, so only the client's choice shows; the idle time passes on the
// calls' own clock.)
TEST(HttpConnections, AConnectionIdleNearTheServersLimitIsNotReused) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  using std::chrono::milliseconds;
  struct Case {
    bool plain;
    std::string announce;
    milliseconds idle;
    int want_connections;  // kept plain HTTP; fresh plain HTTP always takes 2
  };
  // A runtime's connection serves one burst of calls: it is not kept past
  // a second idle, announced or not.
  const Case cases[] = {
      {false, "timeout=1, max=1000", milliseconds(500), 2}, {false, "timeout=1, max=1000", milliseconds(499), 1},
      {false, "timeout=60", std::chrono::seconds(30), 2},   {false, "timeout=60", milliseconds(29999), 1},
      {false, "max=5", std::chrono::hours(1), 1},
      // An announcement past any sane idle time counts as an hour.
      {false, "timeout=99999999999999999", std::chrono::minutes(30) - milliseconds(1), 1},
      {false, "timeout=99999999999999999", std::chrono::minutes(30), 2},
      {false, "timeout=99999999999999999999999", std::chrono::minutes(30), 2},
      {true, "timeout=1, max=1000", milliseconds(500), 2},  {true, "timeout=1, max=1000", milliseconds(499), 1},
      {true, "timeout=60", milliseconds(1000), 2},          {true, "", milliseconds(1000), 2},
      {true, "", milliseconds(999), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain ? "plain " : "https ") + c.announce + " idle " +
                 std::to_string(c.idle.count()) + " ms");
    auto clock = std::make_shared<base::ManualClock>();
    auto [ctx, cancel] = Context::WithClock(Context::Background(), clock);
    KeptServer server(c.plain ? nullptr : &sim, [](int) { return Then::kAnswer; }, c.announce);
    const HttpClient client = Client();
    ASSERT_TRUE(client.Do(ctx, Req("GET", server.Url("/first"))).ok());
    clock->Advance(c.idle);
    auto resp = client.Do(ctx, Req("POST", server.Url("/second"), "x"));
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(server.Connections(), c.plain && !kPlainKept ? 2 : c.want_connections);
    EXPECT_EQ(server.Requests().size(), 2u);
    cancel();
  }
}

// What a plain-HTTP server announces is of no weight for the kept
// connections: its own connection is closed after the call anyway. (A
// runtime's one-second announcement once made every later call to the
// service open a new TLS connection.)
TEST(HttpConnections, APlainServersAnnouncementLeavesKeptConnectionsAlone) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = Context::WithClock(Context::Background(), clock);
  KeptServer service(&sim, [](int) { return Then::kAnswer; });
  KeptServer runtime(nullptr, [](int) { return Then::kAnswer; }, "timeout=1, max=5");
  const HttpClient client = Client();
  const HttpClient health = client.Copy(std::chrono::seconds(5));
  ASSERT_TRUE(client.Do(ctx, Req("GET", service.Url("/first"))).ok());
  for (int i = 0; i < 2; ++i) {
    auto checked = health.Do(ctx, Req("GET", runtime.Url("/health")));
    ASSERT_TRUE(checked.ok()) << base::Text(checked.error());
    clock->Advance(std::chrono::seconds(5));
    auto resp = client.Do(ctx, Req("POST", service.Url("/next"), "x"));
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  }
  EXPECT_EQ(service.Connections(), 1);
  EXPECT_EQ(service.Requests().size(), 3u);
  cancel();
}

// An answer whose body is not read keeps its connection when the rest is
// small; a large rest is not received, the connection is closed instead.
TEST(HttpConnections, UnreadBodiesAreDrainedUpToABound) {
  SKIP_WITHOUT_HOOKS();
  ServiceSim sim;
  struct Case {
    Then answer;
    int want_connections;
  };
  const Case cases[] = {{Then::kSmallAnswer, 1}, {Then::kLargeAnswer, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_connections);
    std::atomic<int> seen{0};
    KeptServer server(&sim, [&](int) { return ++seen == 1 ? c.answer : Then::kAnswer; });
    const HttpClient client = Client();
    // DoJSON leaves the body of an answer it does not want unread.
    auto unread = client.DoJSON(Context::Background(), Req("GET", server.Url("/unread")), 200);
    ASSERT_TRUE(unread.ok()) << base::Text(unread.error());
    EXPECT_EQ(unread->head.status, 404);
    EXPECT_FALSE(unread->value.has_value());
    auto next = client.Do(Context::Background(), Req("GET", server.Url("/next")));
    ASSERT_TRUE(next.ok()) << base::Text(next.error());
    EXPECT_EQ(next->body, "bb");
    EXPECT_EQ(server.Connections(), c.want_connections);
  }
}

// Plain HTTP (the runtimes on this machine) keeps one connection for the
// calls of a burst where answers can be acknowledged at once, and opens
// one per call elsewhere.
TEST(HttpConnections, PlainHttpCallsKeepAConnectionWhereAnswersAreAckedAtOnce) {
  KeptServer server(nullptr, [](int) { return Then::kAnswer; });
  const HttpClient client = Client();
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/health"}, {"GET", "/props"}, {"POST", "/apply-template"}, {"POST", "/tokenize"},
      {"POST", "/v1/chat/completions"}};
  for (const auto& [method, path] : calls) {
    auto resp = client.Copy(std::chrono::seconds(5))
                    .Do(Context::Background(), Req(method, server.Url(path), method == std::string("POST") ? "{}" : ""));
    ASSERT_TRUE(resp.ok()) << path << ": " << base::Text(resp.error());
    EXPECT_EQ(resp->body, "bb");
  }
  EXPECT_EQ(server.Connections(), Kept(5, true));
  EXPECT_EQ(server.Requests().size(), 5u);
}

}  // namespace
