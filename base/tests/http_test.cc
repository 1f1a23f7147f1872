#include "base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/service.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "testing/scratch.h"
#include "testing/scratch_locale.h"
#include "testing/service_sim.h"

namespace {

using base::Context;
using base::HttpClient;
using base::HttpClientOptions;
using base::HttpRequest;
using base::RedirectPolicy;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;
using testing_support::StreamWrite;

std::string Url(const std::string& path) { return base::ServiceBaseURL() + path; }

HttpRequest Req(const std::string& method, const std::string& url, std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

// The default time-out is a limit only: a busy machine with sanitizers takes
// seconds per handshake.
HttpClient Client(RedirectPolicy policy = RedirectPolicy::kNone, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  HttpClientOptions o;
  o.redirects = policy;
  o.timeout = timeout;
  return HttpClient(o);
}

SimResponse RedirectTo(int status, const std::string& location) {
  SimResponse r = SimResponse::Status(status);
  r.headers = {{"Location", location}, {"X-Hop", "redirect"}};
  return r;
}

// A body that never ends; it stops once the client is gone or the sim stops.
SimResponse Endless() {
  SimResponse r;
  r.stream = [](const StreamWrite& write) {
    std::string chunk(16 * 1024, 'x');
    while (write(chunk.data(), chunk.size())) {
    }
    return false;
  };
  return r;
}

// --- status x redirect policy ------------------------------------------------

TEST(HttpRedirects, StatusByPolicy) {
  struct Case {
    std::string method;
    int status;
    RedirectPolicy policy;
    int want_status;
    std::string want_final_method;  // "" when /final is never asked
    bool want_body_at_final;
  };
  const Case cases[] = {
      {"GET", 200, RedirectPolicy::kNone, 200, "", false},
      {"GET", 204, RedirectPolicy::kStandard, 204, "", false},
      {"GET", 404, RedirectPolicy::kStandard, 404, "", false},
      {"GET", 500, RedirectPolicy::kNone, 500, "", false},
      {"GET", 301, RedirectPolicy::kNone, 301, "", false},
      {"GET", 302, RedirectPolicy::kNone, 302, "", false},
      {"POST", 307, RedirectPolicy::kNone, 307, "", false},
      {"GET", 304, RedirectPolicy::kStandard, 304, "", false},  // not a redirect to follow
      {"GET", 301, RedirectPolicy::kStandard, 200, "GET", false},
      {"GET", 302, RedirectPolicy::kStandard, 200, "GET", false},
      {"POST", 301, RedirectPolicy::kStandard, 200, "GET", false},
      {"POST", 302, RedirectPolicy::kStandard, 200, "GET", false},
      {"POST", 303, RedirectPolicy::kStandard, 200, "GET", false},
      {"POST", 307, RedirectPolicy::kStandard, 200, "POST", true},
      {"PUT", 308, RedirectPolicy::kStandard, 200, "PUT", true},
  };
  ServiceSim sim;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) +
                 (c.policy == RedirectPolicy::kNone ? " none" : " standard"));
    sim.Reset();
    int status = c.status;
    sim.On("*", "/start", [status](const RecordedRequest&) {
      if (status >= 300 && status < 400) return RedirectTo(status, "/final?from=start");
      SimResponse r = SimResponse::Status(status);
      if (status != 204) r.body = "start";
      return r;
    });
    sim.On("*", "/final", [](const RecordedRequest&) { return SimResponse::Json(200, "\"final\""); });

    HttpRequest req = Req(c.method, Url("/start"), c.method == "GET" ? "" : "payload");
    req.headers = {{"Content-Type", "text/plain"}};
    auto resp = Client(c.policy).Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(resp->status_line, base::StatusLine(c.want_status));
    auto finals = sim.RequestsTo("/final");
    if (c.want_final_method.empty()) {
      EXPECT_TRUE(finals.empty());
      EXPECT_EQ(resp->url, Url("/start"));
      if (c.status >= 301 && c.status < 400 && c.status != 304) {
        EXPECT_EQ(resp->Header("location").value_or(""), "/final?from=start");
      }
    } else {
      ASSERT_EQ(finals.size(), 1u);
      EXPECT_EQ(finals[0].method, c.want_final_method);
      EXPECT_EQ(finals[0].query, "from=start");
      EXPECT_EQ(finals[0].body, c.want_body_at_final ? "payload" : "");
      EXPECT_EQ(finals[0].Header("Content-Type"), c.want_body_at_final ? "text/plain" : "");
      EXPECT_EQ(resp->body, "\"final\"");
      EXPECT_EQ(resp->url, Url("/final?from=start"));
      // Only the final answer's headers.
      EXPECT_FALSE(resp->Header("X-Hop").has_value());
      EXPECT_FALSE(resp->Header("Location").has_value());
    }
  }
}

TEST(HttpRedirects, WithoutLocationTheRedirectIsTheAnswer) {
  ServiceSim sim;
  sim.On("GET", "/empty", [](const RecordedRequest&) { return RedirectTo(302, ""); });
  sim.On("GET", "/none", [](const RecordedRequest&) { return SimResponse::Status(307); });
  for (const std::string path : {"/empty", "/none"}) {
    SCOPED_TRACE(path);
    auto resp = Client(RedirectPolicy::kStandard).Do(Context::Background(), Req("GET", Url(path)));
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->status, path == "/empty" ? 302 : 307);
    EXPECT_EQ(resp->url, Url(path));
  }
  EXPECT_EQ(sim.Requests().size(), 2u);
}

TEST(HttpRedirects, LimitAndCheck) {
  ServiceSim sim;
  // /r/N redirects to /r/N-1; /r/0 answers.
  sim.On("GET", "/r/[0-9]+", [](const RecordedRequest& r) {
    int n = std::stoi(r.path.substr(3));
    if (n == 0) return SimResponse::Json(200, "{}");
    return RedirectTo(302, "/r/" + std::to_string(n - 1));
  });
  HttpClientOptions o;
  o.redirects = RedirectPolicy::kStandard;
  o.max_redirects = 3;
  auto ok = HttpClient(o).Do(Context::Background(), Req("GET", Url("/r/3")));
  ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
  EXPECT_EQ(ok->status, 200);

  auto over = HttpClient(o).Do(Context::Background(), Req("GET", Url("/r/4")));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(base::Text(over.error()), "Get \"" + Url("/r/0") + "\": stopped after 3 redirects");

  // A redirect check sees every target and the requests made so far.
  static const base::Error refused = base::NewError("unapproved redirect");
  std::vector<std::pair<std::string, int>> seen;
  o.check_redirect = [&](const std::string& next, int made) -> base::Error {
    seen.emplace_back(next, made);
    return made >= 2 ? refused : nullptr;
  };
  auto checked = HttpClient(o).Do(Context::Background(), Req("GET", Url("/r/5")));
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(base::Is(checked.error(), refused));
  EXPECT_EQ(base::Text(checked.error()), "Get \"" + Url("/r/3") + "\": unapproved redirect");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{Url("/r/4"), 1}, {Url("/r/3"), 2}}));

  // A copy never follows.
  auto copy = HttpClient(o).Copy(std::chrono::seconds(5)).Do(Context::Background(), Req("GET", Url("/r/1")));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->status, 302);
}

TEST(HttpRedirects, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  const std::string sub = "files." + base::ServiceHost();
  ServiceSim sim({"elsewhere.example", sub});
  sim.On("GET", "/to-sub", [&](const RecordedRequest&) { return RedirectTo(302, "https://" + sub + "/landing"); });
  sim.On("GET", "/to-other", [](const RecordedRequest&) { return RedirectTo(307, "https://elsewhere.example/landing"); });
  sim.On("GET", "/landing", [](const RecordedRequest&) { return SimResponse::Status(200); });
  for (const auto& [path, host, keeps] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"/to-sub", sub, true}, {"/to-other", "elsewhere.example", false}}) {
    SCOPED_TRACE(path);
    sim.Reset();
    sim.On("GET", "/to-sub", [&](const RecordedRequest&) { return RedirectTo(302, "https://" + sub + "/landing"); });
    sim.On("GET", "/to-other", [](const RecordedRequest&) { return RedirectTo(307, "https://elsewhere.example/landing"); });
    sim.On("GET", "/landing", [](const RecordedRequest&) { return SimResponse::Status(200); });
    HttpRequest req = Req("GET", Url(path));
    req.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "t1"}};
    auto resp = Client(RedirectPolicy::kStandard).Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    auto landing = sim.RequestsTo("/landing");
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_EQ(landing[0].host, host);
    EXPECT_EQ(landing[0].Header("Authorization"), keeps ? "Bearer secret" : "");
    EXPECT_EQ(landing[0].Header("X-Trace"), "t1");
  }
}

// Once the window system has started, the process has the owner's locale.
// In a Turkish one "I" is no capital "i", yet header names and hosts still
// fold as ASCII: an upper-case credential header stays with its host, and a
// host is compared in lower case.
TEST(HttpRedirects, LetterCaseFoldsTheSameInATurkishLocale) {
  testing_support::ScratchDir scratch("http-locale");
  auto locale = testing_support::MakeTurkishLocale(scratch / "locale");
  ASSERT_TRUE(locale.ok()) << base::Text(locale.error());
  testing_support::LocaleEnvironment environment(*locale);
  std::setlocale(LC_ALL, "");  // what the window system does
  ASSERT_TRUE(testing_support::TurkishCase());

  auto u = base::ParseUrl("HTTPS://FILES.EXAMPLE/Index");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "files.example");
  EXPECT_EQ(u->path, "/Index");

  ServiceSim sim({"elsewhere.example"});
  sim.On("GET", "/to-other", [](const RecordedRequest&) { return RedirectTo(307, "https://elsewhere.example/landing"); });
  sim.On("GET", "/landing", [](const RecordedRequest&) { return SimResponse::Status(200); });
  HttpRequest req = Req("GET", Url("/to-other"));
  req.headers = {{"AUTHORIZATION", "Bearer secret"}, {"COOKIE", "id=1"}, {"X-Trace", "t1"}};
  auto resp = Client(RedirectPolicy::kStandard).Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  auto landing = sim.RequestsTo("/landing");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].Header("Authorization"), "");
  EXPECT_EQ(landing[0].Header("Cookie"), "");
  EXPECT_EQ(landing[0].Header("X-Trace"), "t1");
}

// --- body limit and streaming ------------------------------------------------

TEST(HttpBody, LimitBoundaries) {
  ServiceSim sim;
  sim.On("GET", "/ten", [](const RecordedRequest&) {
    SimResponse r;
    r.body = "0123456789";
    return r;
  });
  sim.On("GET", "/endless", [](const RecordedRequest&) { return Endless(); });
  struct Case {
    std::string path;
    size_t limit;
    std::string want_body;
    bool want_truncated;
  };
  const Case cases[] = {
      {"/ten", 0, "0123456789", false},      {"/ten", 9, "012345678", true},
      {"/ten", 10, "0123456789", false},     {"/ten", 11, "0123456789", false},
      {"/ten", 1, "0", true},                {"/endless", 5, "xxxxx", true},
      {"/endless", 100000, std::string(100000, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto resp = Client().Do(Context::Background(), Req("GET", Url(c.path)), c.limit);
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->body, c.want_body);
    EXPECT_EQ(resp->truncated, c.want_truncated);
  }
}

TEST(HttpBody, StreamSinks) {
  ServiceSim sim;
  sim.On("GET", "/data", [](const RecordedRequest&) {
    SimResponse r;
    r.headers = {{"X-Kind", "data"}};
    r.stream = [](const StreamWrite& write) {
      std::string chunk(4096, 'd');
      for (int i = 0; i < 64; ++i) {
        if (!write(chunk.data(), chunk.size())) return false;
      }
      return true;
    };
    return r;
  });
  sim.On("GET", "/endless", [](const RecordedRequest&) { return Endless(); });

  // Whole body through the sink; the head comes first.
  std::string got;
  int heads = 0;
  base::BodySink sink;
  sink.on_head = [&](const base::HttpResponse& head) -> base::Error {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("x-kind").value_or(""), "data");
    EXPECT_TRUE(got.empty());
    return nullptr;
  };
  sink.on_data = [&](const char* d, size_t n) -> base::Error {
    got.append(d, n);
    return nullptr;
  };
  auto resp = Client().Stream(Context::Background(), Req("GET", Url("/data")), sink);
  ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, std::string(64 * 4096, 'd'));
  EXPECT_TRUE(resp->body.empty());

  // Through a followed redirect: one head, the final one.
  sim.On("GET", "/moved", [](const RecordedRequest&) { return RedirectTo(301, "/data"); });
  got.clear();
  heads = 0;
  resp = Client(RedirectPolicy::kStandard).Stream(Context::Background(), Req("GET", Url("/moved")), sink);
  ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got.size(), 64u * 4096u);
  EXPECT_EQ(resp->url, Url("/data"));

  // A sink error ends an endless transfer and comes back as it is.
  static const base::Error too_much = base::NewError("too much");
  size_t total = 0;
  sink.on_head = nullptr;
  sink.on_data = [&](const char*, size_t n) -> base::Error {
    total += n;
    return total > 1 << 20 ? too_much : nullptr;
  };
  auto aborted = Client().Stream(Context::Background(), Req("GET", Url("/endless")), sink);
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error(), too_much);

  // A head refused: no body byte reaches the sink.
  static const base::Error bad_head = base::NewError("bad head");
  bool data_seen = false;
  sink.on_head = [](const base::HttpResponse&) { return bad_head; };
  sink.on_data = [&](const char*, size_t) -> base::Error {
    data_seen = true;
    return nullptr;
  };
  auto refused = Client().Stream(Context::Background(), Req("GET", Url("/endless")), sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), bad_head);
  EXPECT_FALSE(data_seen);
}

// A body streamed to a file: written as it comes, bounded, and only for the
// status asked for.
TEST(HttpBody, StreamToFile) {
  ServiceSim sim;
  const std::string data(64 * 4096 + 7, 'p');
  sim.On("GET", "/pkg", [data](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(200);
    r.body = data;
    return r;
  });
  sim.On("GET", "/missing", [](const RecordedRequest&) { return SimResponse::Json(404, "{\"error\":\"x\"}"); });
  sim.On("GET", "/endless", [](const RecordedRequest&) { return Endless(); });
  testing_support::ScratchDir dir("stream-file");
  struct Case {
    const char* name;
    std::string path;
    uint64_t bound;
    bool ok;
    size_t fileSize;
  } cases[] = {
      {"whole body", "/pkg", data.size(), true, data.size()},
      {"one byte past the bound", "/pkg", data.size() - 1, false, 0},
      {"other status not read", "/missing", 1 << 20, true, 0},
      {"endless body stopped at the bound", "/endless", 1 << 20, false, 0},
  };
  for (const Case& c : cases) {
    const std::string file = dir.path() + "/" + c.name;
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << c.name;
    base::Sha256 tapped;
    uint64_t seen = 0;
    auto resp = Client().StreamToFile(Context::Background(), Req("GET", Url(c.path)), fd.get(), c.bound, 200,
                                      [&](std::string_view piece) {
                                        tapped.Update(piece);
                                        seen += piece.size();
                                      });
    auto written = base::ReadFile(file);
    ASSERT_TRUE(written.ok()) << c.name;
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << base::Text(resp.error());
      EXPECT_TRUE(resp->body.empty()) << c.name;
      EXPECT_EQ(written->size(), c.fileSize) << c.name;
      EXPECT_EQ(seen, c.fileSize) << c.name;
      if (c.fileSize > 0) {
        EXPECT_EQ(tapped.HexDigest(), base::Sha256Hex(data)) << c.name;
      }
    } else {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_TRUE(base::Is(resp.error(), base::ErrBodyTooLarge)) << c.name << ": " << base::Text(resp.error());
      EXPECT_LE(written->size(), c.bound) << c.name;
      EXPECT_EQ(seen, written->size()) << c.name;
    }
  }
}

// The first JSON value of a wanted answer is read and nothing after it; any
// other answer's body is left unread.
TEST(HttpBody, JSONAnswers) {
  ServiceSim sim;
  auto endless_after = [](int status, std::string head) {
    return [status, head](const RecordedRequest&) {
      SimResponse r = SimResponse::Status(status);
      r.stream = [head](const StreamWrite& write) {
        if (!write(head.data(), head.size())) return false;
        std::string chunk(16 * 1024, ' ');
        while (write(chunk.data(), chunk.size())) {
        }
        return false;
      };
      return r;
    };
  };
  sim.On("GET", "/object", endless_after(200, R"( {"a":[1,"x"]} tail)"));
  sim.On("GET", "/refused", endless_after(503, R"({"error":"x"})"));
  sim.On("GET", "/sized", [](const RecordedRequest&) { return SimResponse::Json(200, R"(  {"k":"0123456789"})"); });
  sim.On("GET", "/empty", [](const RecordedRequest&) { return SimResponse::Status(200); });
  struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the value written back, "-" for none, or the error
  } cases[] = {
      {"/object", 0, R"({"a":[1,"x"]})"},
      {"/refused", 0, "-"},
      {"/sized", 20, R"({"k":"0123456789"})"},
      {"/sized", 19, "invalid JSON: value does not end within 19 bytes"},
      {"/empty", 0, "invalid JSON: unexpected end of input at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto resp = Client().DoJSON(Context::Background(), Req("GET", Url(c.path)), 200, c.limit);
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_TRUE(resp->head.body.empty());
    std::string got = "-";
    if (resp->value) got = resp->value->ok() ? *base::json::Write(**resp->value) : base::Text(resp->value->error());
    EXPECT_EQ(got, c.want);
  }
  // A status test reads every answer it accepts, and only those.
  auto success = [](int status) { return status >= 200 && status <= 299; };
  auto read = Client().DoJSON(Context::Background(), Req("GET", Url("/object")), success);
  ASSERT_TRUE(read.ok()) << base::Text(read.error());
  ASSERT_TRUE(read->value && read->value->ok());
  EXPECT_EQ(read->text, R"({"a":[1,"x"]})");
  auto unread = Client().DoJSON(Context::Background(), Req("GET", Url("/refused")), success);
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread->head.status, 503);
  EXPECT_FALSE(unread->value);
}

TEST(HttpBody, CutBodiesAreTransportFailures) {
  ServiceSim sim;
  sim.On("GET", "/short", [](const RecordedRequest&) {
    SimResponse r;
    r.content_length = 100;
    r.stream = [](const StreamWrite& write) { return write("only ten b", 10) && false; };
    return r;
  });
  sim.On("GET", "/cut-chunked", [](const RecordedRequest&) {
    SimResponse r;
    r.stream = [](const StreamWrite& write) { return write("part", 4) && false; };
    return r;
  });
  for (const std::string path : {"/short", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    auto resp = Client().Do(Context::Background(), Req("GET", Url(path)));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrHttpTransport)) << base::Text(resp.error());
    EXPECT_THAT(base::Text(resp.error()), StartsWith("Get \"" + Url(path) + "\": "));
  }
}

// --- time-out and cancellation -----------------------------------------------

// "/slow-head" answers nothing for 30 s; "/slow-body" sends its head and
// five bytes, then nothing until the client leaves.
void ServeSilence(ServiceSim& sim) {
  sim.On("GET", "/slow-head", [](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(200);
    r.delay = std::chrono::seconds(30);
    return r;
  });
  sim.On("GET", "/slow-body", [](const RecordedRequest&) {
    SimResponse r;
    r.stream = [](const StreamWrite& write) {
      if (!write("first", 5)) return false;
      while (write("", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    };
    return r;
  });
}

TEST(HttpDeadlines, TimeoutCancelAndDeadlineAreTold) {
  ServiceSim sim;
  ServeSilence(sim);

  for (const std::string path : {"/slow-head", "/slow-body"}) {
    SCOPED_TRACE(path);
    const std::string prefix = "Get \"" + Url(path) + "\": ";
    // The client's own time-out.
    auto t = Client(RedirectPolicy::kNone, std::chrono::milliseconds(200)).Do(Context::Background(), Req("GET", Url(path)));
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(base::Is(t.error(), base::ErrHttpTimeout));
    EXPECT_FALSE(base::Is(t.error(), base::ErrDeadlineExceeded));
    EXPECT_EQ(base::Text(t.error()), prefix + "request timed out");

    // The caller cancels.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&ctx = ctx, &cancel = cancel] {
      ctx->WaitFor(std::chrono::milliseconds(100));
      cancel();
    });
    auto c = Client().Do(ctx, Req("GET", Url(path)));
    canceller.join();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
    EXPECT_FALSE(base::Is(c.error(), base::ErrHttpTimeout));
    EXPECT_EQ(base::Text(c.error()), prefix + "context canceled");

    // The caller's deadline comes before the client's time-out.
    auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
    auto d = Client().Do(dctx, Req("GET", Url(path)));
    dcancel();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(base::Is(d.error(), base::ErrDeadlineExceeded));
    EXPECT_EQ(base::Text(d.error()), prefix + "context deadline exceeded");
  }

  // Already cancelled: nothing is sent.
  sim.Reset();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = Client().Do(ctx, Req("POST", Url("/x")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(base::Text(r.error()), "Post \"" + Url("/x") + "\": context canceled");
  EXPECT_TRUE(sim.Requests().empty());
}

TEST(HttpDeadlines, AnIdleTimeOutEndsSilenceButNotAnAnswerThatKeepsComing) {
  ServiceSim sim;
  sim.On("GET", "/trickle", [](const RecordedRequest&) {
    SimResponse r;
    r.stream = [](const StreamWrite& write) {
      for (int i = 0; i < 45; ++i) {  // 4.5 s in all, never near the time-out apart
        if (!write("x", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return true;
    };
    return r;
  });
  ServeSilence(sim);
  HttpClientOptions o;
  // Well above the TLS handshake on a busy machine, which counts as silence.
  o.idle_timeout = std::chrono::milliseconds(3000);
  HttpClient client(o);
  auto ok = client.Do(Context::Background(), Req("GET", Url("/trickle")));
  ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
  EXPECT_EQ(ok->body, std::string(45, 'x'));
  for (const std::string path : {"/slow-head", "/slow-body"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(Context::Background(), Req("GET", Url(path)));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(base::Is(r.error(), base::ErrHttpTimeout)) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << path;  // the head's 30 s
  }
}

// --- wire form -----------------------------------------------------------------

TEST(HttpWire, RequestAsSent) {
  ServiceSim sim;
  sim.On("*", "/echo", [](const RecordedRequest&) { return SimResponse::Status(202); });
  using Headers = base::Headers;
  struct Case {
    std::string method;
    std::string body;
    Headers extra;
    std::string want_length;  // "" when none is sent
    std::string want_type;
  };
  const std::string big(200000, 'b');
  const Case cases[] = {
      {"GET", "", {}, "", ""},
      {"POST", "", {}, "0", ""},
      {"POST", big, {}, std::to_string(big.size()), ""},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "2", "application/json"},
      {"PUT", "x", {}, "1", ""},
      {"DELETE", "", {}, "", ""},
      {"HEAD", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body " + std::to_string(c.body.size()));
    sim.Reset();
    sim.On("*", "/echo", [](const RecordedRequest&) { return SimResponse::Status(202); });
    HttpRequest req = Req(c.method, Url("/echo?a=1&b=%2F"), c.body);
    req.headers = c.extra;
    req.headers.emplace_back("Authorization", "Bearer tok");
    auto resp = Client().Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->status, 202);
    EXPECT_EQ(resp->status_line, "202 Accepted");
    auto reqs = sim.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    // The production URL form reaches the sim: host and path unchanged.
    EXPECT_EQ(r.host, base::ServiceHost());
    EXPECT_EQ(r.Header("Host"), base::ServiceHost());
    EXPECT_EQ(r.path, "/echo");
    EXPECT_EQ(r.query, "a=1&b=%2F");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Length"), c.want_length);
    EXPECT_EQ(r.Header("Content-Type"), c.want_type);
    EXPECT_EQ(r.Header("Expect"), "");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  }
}

TEST(HttpWire, HeaderLineBreaksAreRefusedBeforeSending) {
  ServiceSim sim;
  sim.On("*", ".*", [](const RecordedRequest&) { return SimResponse::Status(202); });
  const base::Headers bad[] = {
      {{"Authorization", "Bearer tok\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer tok\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer tok\0x", 12)}},
      {{"X-Injected: 1\r\nAuthorization", "v"}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    HttpRequest req = Req("POST", Url("/h"), "{}");
    req.headers = headers;
    auto resp = Client().Do(Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << headers[0].first;
    EXPECT_THAT(base::Text(resp.error()), HasSubstr("invalid header field"));
    // The value may be a secret: it is never echoed.
    EXPECT_THAT(base::Text(resp.error()), testing::Not(HasSubstr("tok")));
    EXPECT_FALSE(base::Is(resp.error(), base::ErrHttpTransport));
  }
  EXPECT_TRUE(sim.Requests().empty());

  // A tab and any printable or UTF-8 text stay allowed.
  HttpRequest ok = Req("GET", Url("/h"));
  ok.headers = {{"X-Note", "a\tb \xc3\xa9 ~"}};
  auto resp = Client().Do(Context::Background(), ok);
  ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  ASSERT_EQ(sim.Requests().size(), 1u);
}

TEST(HttpWire, TransportFailures) {
  ServiceSim sim;
  // Nothing listens on port 1 of the loopback.
  auto refused = Client().Do(Context::Background(), Req("GET", "https://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), base::ErrHttpTransport));
  EXPECT_THAT(base::Text(refused.error()), StartsWith("Get \"https://127.0.0.1:1/x\": "));

  // The sim by its loopback address: its certificate names 127.0.0.1.
  sim.On("GET", "/x", [](const RecordedRequest&) { return SimResponse::Status(200); });
  auto loop = Client().Do(Context::Background(), Req("GET", sim.LoopbackURL() + "/x"));
  ASSERT_TRUE(loop.ok()) << base::Text(loop.error());
  EXPECT_EQ(loop->status, 200);

#ifdef OLVENRAY_TEST_HOOKS
  // Without the test CA the sim's certificate is not trusted.
  base::testhooks::SetExtraCA("");
  auto untrusted = Client().Do(Context::Background(), Req("GET", Url("/x")));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(base::Is(untrusted.error(), base::ErrHttpTransport));
  base::testhooks::SetExtraCA(sim.ca_file());
  auto trusted = Client().Do(Context::Background(), Req("GET", Url("/x")));
  EXPECT_TRUE(trusted.ok()) << base::Text(trusted.error());
#endif
}

// The Content-Length a request head announces, 0 when none.
size_t RequestBodyLength(std::string head) {
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  at += 17;
  while (at < head.size() && head[at] == ' ') ++at;
  size_t n = 0;
  std::from_chars(head.data() + at, head.data() + head.size(), n);
  return n;
}

// Plain HTTP on a loopback address, answering every connection with fixed
// bytes: for heads the simulator's server cannot produce. Keeps the first
// line of each request it read.
class RawServer {
 public:
  explicit RawServer(std::string reply, const std::string& address = "127.0.0.1") : reply_(std::move(reply)) {
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    }
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ADD_FAILURE() << "raw server: cannot listen on " << address;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The whole request, body included: closing with unread bytes would
        // reset the connection and could discard the reply at the client.
        std::string got;
        char buf[4096];
        size_t want = std::string::npos;
        while (want == std::string::npos || got.size() < want) {
          size_t head_end = got.find("\r\n\r\n");
          if (want == std::string::npos && head_end != std::string::npos) {
            want = head_end + 4 + RequestBodyLength(got.substr(0, head_end));
            continue;
          }
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          request_lines_.push_back(got.substr(0, got.find("\r\n")));
        }
        (void)!write(c, reply_.data(), reply_.size());
        close(c);
      }
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> RequestLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return request_lines_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
};

TEST(HttpWire, StatusLineAndHeadAsReceived) {
  struct Case {
    std::string reply;
    int want_status;
    std::string want_line;
    std::vector<std::string> want_headers;  // names, in order
  };
  const Case cases[] = {
      {"HTTP/1.1 299 Fine Thing\r\nContent-Length: 2\r\n\r\nok", 299, "299 Fine Thing", {"Content-Length"}},
      {"HTTP/1.1 404 Nope\r\nX-A: 1\r\nx-b:  two \r\nContent-Length: 0\r\n\r\n", 404, "404 Nope",
       {"X-A", "x-b", "Content-Length"}},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "200", {"Content-Length"}},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\nbusy", 503, "503 Service Unavailable", {}},
      // Interim answers leave no trace in the final head.
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-Final: 1\r\nContent-Length: 0\r\n\r\n",
       201, "201 Created", {"X-Final", "Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_line);
    RawServer server(c.reply);
    auto resp = Client().Do(Context::Background(), Req("POST", server.Url(), "x"));
    ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(resp->status_line, c.want_line);
    std::vector<std::string> names;
    for (const auto& h : resp->headers) names.push_back(h.first);
    EXPECT_EQ(names, c.want_headers);
  }
  RawServer two("HTTP/1.1 200 OK\r\nX-B:  spaced value \r\nContent-Length: 0\r\n\r\n");
  auto resp = Client().Do(Context::Background(), Req("GET", two.Url()));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Header("x-b").value_or(""), "spaced value");

  // Not HTTP at all.
  RawServer garbage("garbage\r\n\r\n");
  auto bad = Client().Do(Context::Background(), Req("GET", garbage.Url()));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), base::ErrHttpTransport));
}

// --- proxies -------------------------------------------------------------------

// Sets or clears environment variables for the scope, restoring them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable the client could read, cleared.
ScopedEnv NoProxyEnvironment() {
  return ScopedEnv{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
                   {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
}

// A loopback port where nothing listens.
int DeadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpProxy, CallsToThisMachineNeverGoThroughAProxy) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* variable;
    const char* value_host;  // server address
    const char* url_host;    // as the URL names it
    const char* no_proxy;    // the user's, or nullptr
  } cases[] = {
      {"http_proxy", "127.0.0.1", "127.0.0.1", nullptr},
      {"ALL_PROXY", "127.0.0.1", "127.0.0.1", nullptr},
      {"all_proxy", "127.0.0.1", "localhost", nullptr},
      {"http_proxy", "127.0.0.1", "localhost", nullptr},
      {"http_proxy", "127.0.0.1", "LocalHost", nullptr},
      {"http_proxy", "127.0.0.2", "127.0.0.2", nullptr},
      {"http_proxy", "::1", "[::1]", nullptr},
      {"ALL_PROXY", "::1", "[::1]", nullptr},
      // The user's own list keeps working and does not replace ours.
      {"http_proxy", "127.0.0.1", "127.0.0.1", "service.example"},
      {"http_proxy", "127.0.0.1", "localhost", ".example,10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.url_host + " no_proxy=" + (c.no_proxy ? c.no_proxy : "(unset)"));
    auto clear = NoProxyEnvironment();
    ScopedEnv env{{c.variable, dead}, {"no_proxy", c.no_proxy ? std::optional<std::string>(c.no_proxy) : std::nullopt}};
    RawServer runtime(ok, c.value_host);
    std::string url = std::string("http://") + c.url_host + ":" + std::to_string(runtime.port()) + "/health";
    auto resp = Client().Do(Context::Background(), Req("GET", url));
    if (!resp.ok()) {
      ADD_FAILURE() << base::Text(resp.error());
      continue;
    }
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(runtime.RequestLines(), std::vector<std::string>{"GET /health HTTP/1.1"});
  }
}

TEST(HttpProxy, OtherHostsKeepTheEnvironmentsProxy) {
  auto clear = NoProxyEnvironment();
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    ScopedEnv env{{variable, via}};
    auto resp = Client().Do(Context::Background(), Req("GET", "http://service.example:8080/x"));
    ASSERT_TRUE(resp.ok()) << variable << ": " << base::Text(resp.error());
    EXPECT_EQ(resp->body, "proxied") << variable;
  }
  EXPECT_EQ(proxy.RequestLines(), (std::vector<std::string>{"GET http://service.example:8080/x HTTP/1.1",
                                                            "GET http://service.example:8080/x HTTP/1.1"}));
  // Everything bypasses it when the user says so.
  ScopedEnv env{{"http_proxy", via}, {"NO_PROXY", "*"}};
  auto direct = Client().Do(Context::Background(), Req("GET", "http://service.example:8080/x"));
  EXPECT_FALSE(direct.ok());
  EXPECT_EQ(proxy.RequestLines().size(), 2u);
}

// A direct client never takes the environment's proxy, even for a host the
// proxy would otherwise carry.
TEST(HttpProxy, DirectClientIgnoresTheEnvironmentsProxy) {
  auto clear = NoProxyEnvironment();
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  base::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.direct = true;
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    ScopedEnv env{{variable, via}};
    auto resp = base::HttpClient(options).Do(Context::Background(), Req("GET", "http://service.example:8080/x"));
    EXPECT_FALSE(resp.ok()) << variable;  // no such host without the proxy
  }
  EXPECT_TRUE(proxy.RequestLines().empty());
}

// --- URLs ------------------------------------------------------------------------

TEST(HttpUrl, Parse) {
  struct Case {
    std::string url;
    bool ok;
    base::Url want;
  };
  const Case cases[] = {
      {"https://API.Example.com/a/b?c=d#e", true, {"https", "", "", "api.example.com", "", "/a/b", "c=d", "e"}},
      {"http://127.0.0.1:8080/v1", true, {"http", "", "", "127.0.0.1", "8080", "/v1", "", ""}},
      {"http://127.0.0.1:x@remote.example/", true, {"http", "127.0.0.1", "x", "remote.example", "", "/", "", ""}},
      {"http://user@localhost:11434", true, {"http", "user", "", "localhost", "11434", "/", "", ""}},
      {"http://[::1]:8000/health", true, {"http", "", "", "::1", "8000", "/health", "", ""}},
      {"http://localhost@127.0.0.1/", true, {"http", "localhost", "", "127.0.0.1", "", "/", "", ""}},
      {"http://127.0.0.1%2F@evil.example/", true, {"http", "127.0.0.1%2F", "", "evil.example", "", "/", "", ""}},
      {"http://127.0.0.1#@evil.example/", true, {"http", "", "", "127.0.0.1", "", "/", "", "@evil.example/"}},
      {"http://127.0.0.1:11434@evil.example:80/", true, {"http", "127.0.0.1", "11434", "evil.example", "80", "/", "", ""}},
      {"http://127.0.0.1.evil.example/", true, {"http", "", "", "127.0.0.1.evil.example", "", "/", "", ""}},
      // Host forms are normalised the way the client will connect.
      {"http://127.1/", true, {"http", "", "", "127.0.0.1", "", "/", "", ""}},
      {"http://%31%32%37.0.0.1/", true, {"http", "", "", "127.0.0.1", "", "/", "", ""}},
      {"HTTP://LOCALHOST:08080/", true, {"http", "", "", "localhost", "8080", "/", "", ""}},
      {"http://127.0.0.1:99999/", false, {}},
      {"/relative", false, {}},
      {"localhost:8080", false, {}},
      {"not a url", false, {}},
      {"http://", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = base::ParseUrl(c.url);
    ASSERT_EQ(u.ok(), c.ok) << base::Text(u.error());
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.want.scheme);
    EXPECT_EQ(u->user, c.want.user);
    EXPECT_EQ(u->password, c.want.password);
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->port, c.want.port);
    EXPECT_EQ(u->path, c.want.path);
    EXPECT_EQ(u->query, c.want.query);
    EXPECT_EQ(u->fragment, c.want.fragment);
  }
}

TEST(HttpUrl, Resolve) {
  const std::string base = "https://hub.example/models/a/file.bin?x=1";
  struct Case {
    std::string ref;
    std::string want;
  };
  const Case cases[] = {
      {"https://cdn.example/blob/1", "https://cdn.example/blob/1"},
      {"/other", "https://hub.example/other"},
      {"next.bin", "https://hub.example/models/a/next.bin"},
      {"../b/c", "https://hub.example/models/b/c"},
      {"?y=2", "https://hub.example/models/a/file.bin?y=2"},
      {"//cdn.example/p", "https://cdn.example/p"},
      {"http://plain.example/", "http://plain.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base::ResolveUrl(base, c.ref);
    ASSERT_TRUE(r.ok()) << base::Text(r.error());
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(base::ResolveUrl("not a url", "/x").ok());
}

TEST(HttpUrl, FormEncode) {
  EXPECT_EQ(base::FormEncode({{"generation", "abc"}, {"runtime_instance", ""}}), "generation=abc&runtime_instance=");
  // Text that would otherwise end the value, start another pair or change the path.
  EXPECT_EQ(base::FormEncode({{"g", "a b&c=d/e?f#g%h+i~j.k_l-m"}}), "g=a+b%26c%3Dd%2Fe%3Ff%23g%25h%2Bi~j.k_l-m");
  EXPECT_EQ(base::FormEncode({{"g", "\xc3\xa9\n"}}), "g=%C3%A9%0A");
  EXPECT_EQ(base::FormEncode({}), "");
}

}  // namespace
