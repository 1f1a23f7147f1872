/*
 * Drives adapters::FetchModel and fetchModelFile against a simulated HTTP service set up with the
 * hub, its CDN host, the bare download domain and one foreign host. Each test builds a Fixture
 * with a one-file manifest and its approved digest, and may seed a partial file beside the target
 * directory. It then checks the returned error text and the requests the simulator recorded: their
 * count, Range header and host. It also checks what is left on disk: the partial, the final file
 * and its mode. Gates hold streamed bodies open, so cancellation, deadlines and a concurrent
 * second call can be timed against a transfer in progress.
 */
#include "adapters/model_fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "adapters/tests/artifact_test_util.h"
#include "testing/gate.h"
#include "testing/service_sim.h"

namespace {

using namespace adapters_test;
using testing_support::Gate;
using testing_support::OpenOnExit;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

const std::string kHub = adapters::ModelHubHost();
// The CDN host is a subdomain of the download domain; RedirectTable accepts redirects to it but
// refuses the bare domain itself.
const std::string kCdn = std::string("cdn-lfs.") + adapters::ModelHubDownloadDomain();
// The source URL stops at a revision; FetchModel appends each escaped entry path, so the single
// model.gguf entry is requested at kFilePath.
const std::string kSource = "https://" + kHub + "/org/model/resolve/rev1";
const std::string kFilePath = "/org/model/resolve/rev1/model.gguf";

// Builds deterministic letters of length n; for example, Content(3) is "aho" (offsets 0, 7, 14
// from 'a'). Another seed gives other bytes of the same length, which fails the digest without
// changing the size.
std::string Content(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
  return s;
}

std::vector<std::string> SimHosts() {
  return {kHub, kCdn, std::string(adapters::ModelHubDownloadDomain()), "elsewhere.example"};
}

// The octet-stream Content-Type is appended after any headers the caller passes, such as
// Content-Range.
SimResponse Body(int status, const std::string& body, base::Headers headers = {}) {
  SimResponse r;
  r.status = status;
  r.body = body;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  return r;
}

// A redirect carries only a Location header and no body; the status defaults to 302.
SimResponse Redirect(const std::string& location, int status = 302) {
  SimResponse r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

// Each member is built from those declared above it, so their order must stay. The target sits two
// levels below a fresh temp dir, so FetchModel must create parents. The partial lives beside dir,
// not inside it, and is named after the entry's SHA-256.
struct Fixture {
  TempDir tmp;
  std::string dir = tmp / "models/abc";
  const std::string content = Content(1000);
  adapters::ModelManifest manifest{{Entry("model.gguf", content)}};
  std::string approved = DigestOf(manifest);
  std::string partial = dir + ".partial-" + manifest.Files[0].SHA256;
  std::string final_path = dir + "/model.gguf";

  // Uses a background context, which is never cancelled, plus the fixture's current manifest and
  // approval; a test that swaps the manifest must recompute approved first.
  base::Error Fetch() { return adapters::FetchModel(base::Context::Background(), dir, kSource, manifest, approved); }
};

// Status x Content-Range x body length, from a given partial.
TEST(FetchModel, DownloadTable) {
  const std::string content = Content(1000);
  // One download attempt per case, starting from the partial it seeds and checking both the error
  // text and the files left behind.
  struct Case {
    std::string name;
    std::optional<std::string> partial;  // nullopt: none
    std::function<SimResponse()> answer;  // empty: no request expected
    std::string want;
    std::optional<std::string> partial_after;  // nullopt: gone (renamed)
    // The Range header the single request must carry is bytes=N-, where N is the partial's length,
    // or empty when no partial was seeded.
    std::string range_sent;
  };
  // The error for a body that ends early; the received bytes stay in the partial, so the next call
  // can resume from them.
  const std::string interrupted = "artifact preparation interrupted; resume is available";
  // A 206 is accepted only when its Content-Range names the approved total, and a 200 answer to a
  // Range request restarts from zero. A corrupt prefix is caught only by the whole-file digest,
  // which leaves nothing readable in the partial. Any byte past the approved size fails before
  // verification. A partial already as long as the file is not requested at all, and a longer one
  // is refused and kept.
  const std::vector<Case> cases = {
      {"fresh 200", std::nullopt, [&] { return Body(200, content); }, "", std::nullopt, ""},
      {"resume 206", content.substr(0, 100),
       [&] { return Body(206, content.substr(100), {{"Content-Range", "bytes 100-999/1000"}}); }, "", std::nullopt,
       "bytes=100-"},
      {"resume 206 wrong total", content.substr(0, 100),
       [&] { return Body(206, content.substr(100), {{"Content-Range", "bytes 100-999/1001"}}); },
       "invalid artifact resume range", content.substr(0, 100), "bytes=100-"},
      {"resume 206 without range", content.substr(0, 100), [&] { return Body(206, content.substr(100)); },
       "invalid artifact resume range", content.substr(0, 100), "bytes=100-"},
      {"resume answered 200 restarts", std::string(100, 'z'), [&] { return Body(200, content); }, "", std::nullopt,
       "bytes=100-"},
      {"resume onto a corrupt prefix", std::string(100, 'z'),
       [&] { return Body(206, content.substr(100), {{"Content-Range", "bytes 100-999/1000"}}); },
       "downloaded artifact failed verification", "", "bytes=100-"},
      {"fresh 206 from zero", std::nullopt,
       [&] { return Body(206, content, {{"Content-Range", "bytes 0-999/1000"}}); }, "", std::nullopt, ""},
      {"other content", std::nullopt, [&] { return Body(200, Content(1000, 'b')); },
       "downloaded artifact failed verification", "", ""},
      {"one byte too many", std::nullopt, [&] { return Body(200, content + "x"); }, "artifact exceeds approved size",
       "", ""},
      {"resume one byte too many", content.substr(0, 100),
       [&] { return Body(206, content.substr(100) + "x", {{"Content-Range", "bytes 100-999/1000"}}); },
       "artifact exceeds approved size", "", "bytes=100-"},
      {"one byte short", std::nullopt, [&] { return Body(200, content.substr(0, 999)); }, interrupted,
       content.substr(0, 999), ""},
      {"cut mid-body", std::nullopt,
       [&] {
         SimResponse r;
         // Declares 1000 bytes, but the stream sends 500 and then stops, so the body ends before
         // its declared length.
         r.content_length = 1000;
         r.stream = [&](const testing_support::StreamWrite& w) {
           w(content.data(), 500);
           return false;
         };
         return r;
       },
       interrupted, content.substr(0, 500), ""},
      {"endless body", std::nullopt,
       [&] {
         SimResponse r;
         // There is no declared length here: the loop only ends when w returns false, so the case
         // finishes only if the fetcher stops reading once the approved 1000 bytes are exceeded.
         r.stream = [](const testing_support::StreamWrite& w) {
           std::string chunk(4096, 'e');
           while (w(chunk.data(), chunk.size())) {
           }
           return false;
         };
         return r;
       },
       "artifact exceeds approved size", "", ""},
      {"not found", std::nullopt, [] { return Body(404, "no"); }, "model download unavailable", "", ""},
      {"server error keeps partial", content.substr(0, 100), [] { return Body(500, "no"); },
       "model download unavailable", content.substr(0, 100), "bytes=100-"},
      {"complete partial is not requested", content, nullptr, "", std::nullopt, ""},
      {"partial longer than the file", content + "x", nullptr, "invalid partial artifact", content + "x", ""},
  };
  for (const auto& c : cases) {
    // A fresh simulator and fixture per case keep requests and files from one case out of the
    // next.
    ServiceSim sim(SimHosts());
    Fixture f;
    std::filesystem::create_directories(f.dir);
    if (c.partial) WriteFile(f.partial, *c.partial);
    // With no answer, no route is registered, and the request count below then requires that
    // nothing was sent.
    if (c.answer) sim.On("GET", kFilePath, [&](const RecordedRequest&) { return c.answer(); });
    EXPECT_EQ(base::Text(f.Fetch()), c.want) << c.name;
    auto reqs = sim.RequestsTo(kFilePath);
    EXPECT_EQ(reqs.size(), c.answer ? 1u : 0u) << c.name;
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0].Header("Range"), c.range_sent) << c.name;
      // The first request always goes to the hub itself; redirect targets are covered in
      // RedirectTable.
      EXPECT_EQ(reqs[0].host, kHub) << c.name;
    }
    if (c.partial_after) {
      EXPECT_EQ(ReadAll(f.partial), *c.partial_after) << c.name;
      EXPECT_FALSE(Exists(f.final_path)) << c.name;
    } else {
      EXPECT_FALSE(Exists(f.partial)) << c.name;
      EXPECT_EQ(ReadAll(f.final_path), content) << c.name;
      // A completed file is renamed into place and made readable by its owner only.
      EXPECT_EQ(ModeOf(f.final_path), 0400u) << c.name;
    }
  }
}

// Each case serves hops redirects before a 206 body, so requests counts every GET seen across the
// hub and the hop routes. For example, five hops give six requests, while a sixth redirect is
// refused after its sixth request without being followed. A redirect refused at once leaves just
// the first request.
TEST(FetchModel, RedirectTable) {
  const std::string content = Content(1000);
  struct Case {
    std::string name;
    int hops;                   // redirects before the file is served
    std::function<std::string(int hop)> location;
    std::string want;
    int requests;
  };
  // An absolute HTTPS URL on the CDN host, with one path per hop so that each request lands on the
  // /hop/ route.
  auto cdn = [&](int hop) { return "https://" + kCdn + "/hop/" + std::to_string(hop); };
  const std::vector<Case> cases = {
      {"five redirects are followed", 5, cdn, "", 6},
      {"a sixth is refused", 6, cdn, "model download unavailable", 6},
      {"relative location", 1, [](int) { return std::string("/hop/1"); }, "", 2},
      {"hub host", 1, [&](int) { return "https://" + kHub + "/hop/1"; }, "", 2},
      {"plain http", 1, [&](int) { return "http://" + kCdn + "/hop/1"; }, "model download unavailable", 1},
      {"other host", 1, [](int) { return std::string("https://elsewhere.example/hop/1"); },
       "model download unavailable", 1},
      {"bare short domain", 1,
       [](int) { return std::string("https://") + adapters::ModelHubDownloadDomain() + "/hop/1"; },
       "model download unavailable", 1},
      {"user info", 1, [&](int) { return "https://user@" + kCdn + "/hop/1"; }, "model download unavailable", 1},
  };
  for (const auto& c : cases) {
    ServiceSim sim(SimHosts());
    Fixture f;
    std::filesystem::create_directories(f.dir);
    // A resumed download, so the Range header must reach every hop.
    WriteFile(f.partial, content.substr(0, 10));
    // Counts requests across both routes, so each hop knows its position in the chain.
    std::atomic<int> hop{0};
    auto serve = [&](const RecordedRequest&) {
      int h = hop++;
      // h % 2 alternates the status, so hop 0 answers 302 and hop 1 answers 307, and both redirect
      // kinds are exercised.
      if (h < c.hops) return Redirect(c.location(h + 1), h % 2 ? 307 : 302);
      return Body(206, content.substr(10), {{"Content-Range", "bytes 10-999/1000"}});
    };
    sim.On("GET", kFilePath, serve);
    sim.On("GET", "/hop/[0-9]+", serve);
    EXPECT_EQ(base::Text(f.Fetch()), c.want) << c.name;
    auto reqs = sim.Requests();
    EXPECT_EQ(static_cast<int>(reqs.size()), c.requests) << c.name;
    // Every request, redirected ones included, must carry the resume Range for the 10-byte
    // partial.
    for (const auto& r : reqs) EXPECT_EQ(r.Header("Range"), "bytes=10-") << c.name << " " << r.path;
    if (!c.want.empty()) {
      // lastFetchDiagnostics gives the inner reason, which the returned error hides behind the
      // generic unavailable text.
      EXPECT_EQ(base::Text(adapters::lastFetchDiagnostics().request_err), "unapproved artifact redirect") << c.name;
      // A refused redirect leaves the 10-byte partial untouched for a later attempt.
      EXPECT_EQ(ReadAll(f.partial), content.substr(0, 10)) << c.name;
    }
  }
}

TEST(FetchModel, RedirectLoop) {
  ServiceSim sim(SimHosts());
  Fixture f;
  // The path redirects to itself forever; the fetch still ends after six requests, the same count
  // as the redirect limit in RedirectTable.
  sim.On("GET", kFilePath, [](const RecordedRequest&) { return Redirect(kFilePath); });
  EXPECT_EQ(base::Text(f.Fetch()), "model download unavailable");
  EXPECT_EQ(sim.Requests().size(), 6u);
  // No body was ever served, so nothing is read back from the partial.
  EXPECT_EQ(ReadAll(f.partial), "");
}

// A failure before the answer's head and one during its body differ.
TEST(FetchModel, OneDeadlineAcrossHopsAndBody) {
  // A copy of the download policy, passed straight to the single-file fetch so that one timeout
  // covers every hop and the body together.
  auto policy = adapters::artifactDownloadPolicy();
  policy.timeout = std::chrono::milliseconds(600);
  const std::string content = Content(1000);
  {
    // Three hops of 250 ms each: none is slow alone, together they pass the limit.
    ServiceSim sim(SimHosts());
    Fixture f;
    std::filesystem::create_directories(f.dir);
    std::atomic<int> hop{0};
    auto serve = [&](const RecordedRequest&) {
      int h = hop++;
      // Hops 0 to 2 redirect and hop 3 serves the body, each after a 250 ms delay, so the 600 ms
      // limit passes during the third hop, before any head.
      SimResponse r = h < 3 ? Redirect("/hop/" + std::to_string(h + 1)) : Body(200, content);
      r.delay = std::chrono::milliseconds(250);
      return r;
    };
    sim.On("GET", kFilePath, serve);
    sim.On("GET", "/hop/[0-9]+", serve);
    EXPECT_EQ(base::Text(adapters::fetchModelFile(base::Context::Background(), policy, f.dir, kSource,
                                                  f.manifest.Files[0])),
              "model download unavailable");
    // A failure before any head writes nothing to the partial.
    EXPECT_EQ(ReadAll(f.partial), "");
  }
  {
    // The head arrives, then the body stalls past the limit (long enough
    // that a loaded machine still gets the head in time).
    policy.timeout = std::chrono::seconds(3);
    // The stream sends 300 bytes and then blocks on the gate, which the test opens only after the
    // fetch returns, so the body stalls past the 3 s limit.
    Gate gate;
    ServiceSim sim(SimHosts());
    OpenOnExit open{gate};
    Fixture f;
    std::filesystem::create_directories(f.dir);
    sim.On("GET", kFilePath, [&](const RecordedRequest&) {
      SimResponse r;
      r.content_length = 1000;
      r.stream = [&](const testing_support::StreamWrite& w) {
        w(content.data(), 300);
        gate.Wait();
        return false;
      };
      return r;
    });
    EXPECT_EQ(base::Text(adapters::fetchModelFile(base::Context::Background(), policy, f.dir, kSource,
                                                  f.manifest.Files[0])),
              "artifact preparation interrupted; resume is available");
    // Released only once the result is in, so the stall truly outlasted the deadline.
    gate.Open();
    // The 300 bytes received before the stall are kept for a later resume.
    EXPECT_EQ(ReadAll(f.partial), content.substr(0, 300));
  }
}

TEST(FetchModel, CancelledContextKeepsPartial) {
  Gate gate, started;
  ServiceSim sim(SimHosts());
  OpenOnExit open{gate};
  Fixture f;
  const std::string content = f.content;
  sim.On("GET", kFilePath, [&](const RecordedRequest&) {
    SimResponse r;
    r.content_length = 1000;
    r.stream = [&](const testing_support::StreamWrite& w) {
      w(content.data(), 400);
      // started lets the test cancel only after the first 400 bytes have been handed to the
      // fetcher.
      started.Open();
      gate.Wait();
      return false;
    };
    return r;
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Runs on another thread because FetchModel blocks until the stream ends or the context is
  // cancelled.
  auto fut = std::async(std::launch::async, [&, c = ctx] {
    return base::Text(adapters::FetchModel(c, f.dir, kSource, f.manifest, f.approved));
  });
  started.Wait();
  cancel();
  EXPECT_EQ(fut.get(), "artifact preparation interrupted; resume is available");
  gate.Open();
  // What reached the partial stays, and the next call resumes from it.
  auto kept = ReadAll(f.partial);
  // The partial may hold fewer than 400 bytes if cancellation came before they were written out,
  // so only some prefix of the content is required.
  EXPECT_EQ(kept, content.substr(0, kept.size()));
  // The path is registered again; the fetch that follows can succeed only if this answer, which
  // honours any Range, is the one used.
  sim.On("GET", kFilePath, [&](const RecordedRequest& r) {
    if (r.Header("Range").empty()) return Body(200, content);
    // substr(6) skips the "bytes=" prefix, so for "bytes=400-", stoul reads 400 and stops at the
    // dash.
    auto from = std::stoul(r.Header("Range").substr(6));
    return Body(206, content.substr(from), {{"Content-Range", "bytes " + std::to_string(from) + "-999/1000"}});
  });
  EXPECT_EQ(base::Text(f.Fetch()), "");
  EXPECT_EQ(ReadAll(f.final_path), content);
}

TEST(FetchModel, ConcurrentDownloadsOfOneFile) {
  Gate gate, started;
  ServiceSim sim(SimHosts());
  OpenOnExit open{gate};
  Fixture f;
  const std::string content = f.content;
  sim.On("GET", kFilePath, [&](const RecordedRequest&) {
    SimResponse r;
    r.content_length = 1000;
    r.stream = [&](const testing_support::StreamWrite& w) {
      w(content.data(), 100);
      started.Open();
      gate.Wait();
      // After the gate opens, the remaining 900 bytes follow, and the first fetch completes
      // normally.
      return w(content.data() + 100, 900);
    };
    return r;
  });
  auto first = std::async(std::launch::async, [&] { return base::Text(f.Fetch()); });
  started.Wait();
  // A second fetch of the same target while the first is running is refused at once, without a
  // request of its own.
  EXPECT_EQ(base::Text(f.Fetch()), "artifact preparation already running");
  gate.Open();
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(ReadAll(f.final_path), content);
  // Only the first call ever reached the server.
  EXPECT_EQ(sim.Requests().size(), 1u);
}

TEST(FetchModel, EntryKinds) {
  ServiceSim sim(SimHosts());
  const std::string content = Content(300);
  // One route answers any file under the revision with the same 300 bytes.
  sim.On("GET", "/org/model/resolve/rev1/.*", [&](const RecordedRequest&) { return Body(200, content); });
  {
    // A file of size 0 is never requested, yet checked and put in place.
    Fixture f;
    // The second name needs escaping for its space, semicolon and question mark.
    f.manifest = {{Entry("empty.bin", ""), Entry("a b;c?.gguf", content)}};
    f.approved = DigestOf(f.manifest);
    EXPECT_EQ(base::Text(f.Fetch()), "");
    EXPECT_EQ(ReadAll(f.dir + "/empty.bin"), "");
    EXPECT_EQ(ModeOf(f.dir + "/empty.bin"), 0400u);
    auto reqs = sim.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Only the non-empty entry was requested, with its name percent-escaped as a single path
    // segment.
    EXPECT_EQ(reqs[0].path, "/org/model/resolve/rev1/a%20b%3Bc%3F.gguf");
    // The directory FetchModel creates is private to its owner.
    EXPECT_EQ(ModeOf(f.dir), 0700u);
  }
  struct Case {
    std::string name;
    adapters::ModelManifest manifest;
    std::string want;
  };
  // The served bytes' digest is written in capitals; the manifest rules accept it, yet the
  // download fails verification, so the file check compares digests by exact text.
  std::string upper = base::Sha256Hex(content);
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // Nested paths and a single dot pass the manifest rules but are refused by the fetch itself.
  const std::vector<Case> cases = {
      {"nested path", {{Entry("sub/file", content)}}, "nested model downloads are not qualified"},
      {"single dot", {{Entry(".", content)}}, "invalid model artifact"},
      {"digest in capitals", {{{"m.gguf", upper, 300}}}, "downloaded artifact failed verification"},
      // No upper bound on sizes: the largest one still bounds the copy.
      {"largest size", {{{"m.gguf", base::Sha256Hex(content), INT64_MAX}}},
       "artifact preparation interrupted; resume is available"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.manifest = c.manifest;
    // Approval is recomputed per manifest, so each case fails on its own rule rather than on an
    // unapproved manifest.
    f.approved = DigestOf(f.manifest);
    EXPECT_EQ(base::Text(f.Fetch()), c.want) << c.name;
  }
}

TEST(FetchModel, RefusalsBeforeAnyRequest) {
  ServiceSim sim(SimHosts());
  Fixture f;
  // Manifest not approved: nothing is created.
  EXPECT_EQ(base::Text(adapters::FetchModel(base::Context::Background(), f.dir, kSource, f.manifest,
                                            "sha256:" + std::string(64, '0'))),
            "unapproved artifact manifest");
  // The refusal comes before any parent directory is made.
  EXPECT_FALSE(Exists(f.tmp / "models"));
  // Refused sources: an explicit port, a query, a fragment, user info, plain http, a foreign host,
  // the CDN host and text that is not a URL.
  for (const std::string& source : std::vector<std::string>{"https://" + kHub + ":443/org/m", "https://" + kHub + "/org/m?x=1", "https://" + kHub + "/org/m#f",
        "https://u@" + kHub + "/org/m", "http://" + kHub + "/org/m", "https://elsewhere.example/org/m",
        "https://" + kCdn + "/org/m", "not a url"}) {
    EXPECT_EQ(base::Text(adapters::FetchModel(base::Context::Background(), f.dir, source, f.manifest, f.approved)),
              "invalid artifact publisher")
        << source;
  }
  EXPECT_FALSE(Exists(f.tmp / "models"));
  EXPECT_TRUE(sim.Requests().empty());

  // The directory must be a real directory.
  std::filesystem::create_directories(f.tmp / "real");
  std::filesystem::create_directories(f.tmp / "models");
  // dir itself is a symlink to a real directory.
  ASSERT_EQ(::symlink((f.tmp / "real").c_str(), f.dir.c_str()), 0);
  EXPECT_EQ(base::Text(f.Fetch()), "invalid artifact directory");
  // Directory checks come before any request.
  EXPECT_TRUE(sim.Requests().empty());
}

TEST(FetchModel, SchemeLetterCaseAndLinkedPartial) {
  ServiceSim sim(SimHosts());
  Fixture f;
  sim.On("GET", kFilePath, [&](const RecordedRequest&) { return Body(200, f.content); });
  // A partial that is a link is never followed.
  std::filesystem::create_directories(f.dir);
  WriteFile(f.tmp / "elsewhere", "keep");
  // The partial's name points at a file outside the model directory.
  ASSERT_EQ(::symlink((f.tmp / "elsewhere").c_str(), f.partial.c_str()), 0);
  EXPECT_EQ(base::Text(f.Fetch()), "artifact preparation unavailable");
  EXPECT_EQ(ReadAll(f.tmp / "elsewhere"), "keep");
  ::unlink(f.partial.c_str());
  // Once the link is removed, a source whose scheme is written in capitals is accepted and the
  // download succeeds.
  EXPECT_EQ(base::Text(adapters::FetchModel(base::Context::Background(), f.dir,
                                            "HTTPS://" + kHub + "/org/model/resolve/rev1", f.manifest, f.approved)),
            "");
}

TEST(FetchModel, ExistingFinalFileIsJudgedByVerify) {
  ServiceSim sim(SimHosts());
  Fixture f;
  // A read-only final file of the right size but with wrong bytes is already in place.
  WriteFile(f.final_path, std::string(1000, 'x'), 0400);
  // An existing final file goes straight to Verify and is neither fetched nor replaced.
  EXPECT_EQ(base::Text(f.Fetch()), "model artifact digest differs");
  EXPECT_TRUE(sim.Requests().empty());
  EXPECT_EQ(ReadAll(f.final_path), std::string(1000, 'x'));
  ::chmod(f.final_path.c_str(), 0600);
  WriteFile(f.final_path, "short");
  // With the size wrong, the size-or-type error is reported rather than the digest one.
  EXPECT_EQ(base::Text(f.Fetch()), "model file size or type differs");
}

// Unreserved characters and $&+:=@ pass unchanged. Space, slash, semicolon, comma, ?, # and % are
// escaped with uppercase hex, and each UTF-8 byte is escaped on its own.
TEST(EscapePathSegment, Table) {
  EXPECT_EQ(adapters::escapePathSegment("Az09-_.~$&+:=@"), "Az09-_.~$&+:=@");
  EXPECT_EQ(adapters::escapePathSegment("a b/c;d,e?f#g%h"), "a%20b%2Fc%3Bd%2Ce%3Ff%23g%25h");
  EXPECT_EQ(adapters::escapePathSegment("\xc3\xa9"), "%C3%A9");
}

}  // namespace
