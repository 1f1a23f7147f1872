// The cloud-VM mode's start: its state file, its JSON calls, attestation
// through the instance metadata service, claim, enrolment, re-enrolment and
// the capability report.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "cloud_fixture.h"
#include "testing/hostile_files.h"

namespace {

using base::json::Value;
using cloud_test::Body;
using cloud_test::CloudBench;
using deviceagent::cloudVMState;
using testing_support::CloudVMAgentAPI;
using testing_support::FakeInstanceMetadata;
using testing_support::FakeReply;
using testing_support::SimResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the permission bits, including setuid, setgid and sticky, through the 07777 mask. A
// failed stat records a test failure and yields 0 from the zeroed struct.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- State file ---------------------------------------------------------------

TEST(CloudState, StoredWholeInFieldOrder) {
  CloudBench b;
  cloudVMState s = CloudBench::Enrolled();
  // A value past 2^53, which a double cannot hold exactly, so the round trip shows the generation
  // is kept as an integer.
  s.Generation = 9007199254740993;
  // The "<" and ">" in the session id must be escaped in the file and restored on load.
  s.SessionID = "s<1>";
  ASSERT_EQ(deviceagent::persistCloudVMState(b.state_path, s), nullptr);
  EXPECT_EQ(*base::ReadFile(b.state_path),
            R"({"agent_id":"agent-1","agent_token":"agent-token-1","target_ref":"ec2:i-0abc123def4567890",)"
            R"("account_id":"123456789012","region":"eu-central-1","generation":9007199254740993,)"
            R"("session_id":"s\u003c1\u003e"})");
  // The file is readable only by its owner (0600) and its folder only by its owner (0700).
  EXPECT_EQ(Mode(b.state_path), 0600);
  EXPECT_EQ(Mode(base::Dirname(b.state_path)), 0700);
  auto back = deviceagent::loadCloudVMState(b.state_path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Generation, 9007199254740993);
  EXPECT_EQ(back->SessionID, "s<1>");

  // A reset keeps the machine's identity only.
  ASSERT_EQ(deviceagent::resetCloudVMState(b.state_path, s), nullptr);
  const cloudVMState reset = b.Stored();
  EXPECT_EQ(reset.AgentID, "");
  EXPECT_EQ(reset.AgentToken, "");
  EXPECT_EQ(reset.Generation, 0);
  EXPECT_EQ(reset.SessionID, "");
  EXPECT_EQ(reset.TargetRef, cloud_test::kTargetRef);
  EXPECT_EQ(reset.Region, cloud_test::kRegion);
  // Stored where no folder can be made: the reset says so.
  cloudVMState again = CloudBench::Enrolled();
  // The path lies beneath the state file itself, which is a regular file, so no folder can be made
  // there and the reset reports a "persist reset state: " error.
  EXPECT_THAT(base::Text(deviceagent::resetCloudVMState(b.state_path + "/below/state.json", again)),
              StartsWith("persist reset state: "));
}

TEST(CloudState, ReadingTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string error_prefix;  // "" when read
  };
  // A missing file, an empty object and unknown keys all load. Text that is not JSON, a second
  // value after the first, a mistyped generation and an agent id with path characters are refused.
  // A directory in the file's place fails as unreadable.
  const std::vector<Case> cases = {
      {"missing file", [](const std::string&) {}, ""},
      {"empty object", [](const std::string& p) { std::ofstream(p) << "{}"; }, ""},
      {"unknown keys", [](const std::string& p) { std::ofstream(p) << R"({"agent_id":"a","x":[1]})"; }, ""},
      {"not JSON", [](const std::string& p) { std::ofstream(p) << "agent_id=a"; }, "invalid cloud VM state"},
      {"two values", [](const std::string& p) { std::ofstream(p) << "{} {}"; }, "invalid cloud VM state"},
      {"generation as text", [](const std::string& p) { std::ofstream(p) << R"({"generation":"1"})"; },
       "invalid cloud VM state: unexpected JSON type for \"generation\""},
      {"agent id with path characters", [](const std::string& p) { std::ofstream(p) << R"({"agent_id":"../x"})"; },
       "invalid cloud VM state: agent id is not valid"},
      {"unreadable", [](const std::string& p) { std::filesystem::create_directory(p); },
       "could not read cloud VM state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudBench b;
    // The parent folder is made first so each case writes its file into it.
    std::filesystem::create_directories(base::Dirname(b.state_path));
    c.make(b.state_path);
    auto s = deviceagent::loadCloudVMState(b.state_path);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(s.ok()) << base::Text(s.error());
    } else {
      EXPECT_THAT(base::Text(s.error()), StartsWith(c.error_prefix));
    }
  }
}

// Anyone in the user's account can put something else in the state file's
// place: reading ends at once, with an error that says what it found.
TEST(CloudState, WhatIsNoStateFileIsRefusedAtOnce) {
  using testing_support::HostileFile;
  // Each hostile kind must produce its own suffix after the common "could not read cloud VM state"
  // prefix.
  const std::pair<HostileFile, std::string> cases[] = {
      {HostileFile::kFifo, ": not a regular file"},
      {HostileFile::kLink, ": is a symbolic link"},
      {HostileFile::kHuge, ": the file is too large"},
  };
  for (const auto& [kind, says] : cases) {
    SCOPED_TRACE(testing_support::Name(kind));
    CloudBench b;
    std::filesystem::create_directories(base::Dirname(b.state_path));
    testing_support::PlaceHostileFile(kind, b.state_path, R"({"agent_id":"a"})");
    std::optional<base::Result<cloudVMState>> s;
    // The load must finish by itself; for the FIFO this means it cannot wait for a writer to
    // appear.
    EXPECT_TRUE(
        testing_support::EndsWithoutAWriter(b.state_path, [&] { s = deviceagent::loadCloudVMState(b.state_path); }));
    ASSERT_TRUE(s.has_value());
    // A successful load becomes a text that fails both matchers below.
    const std::string text = s->ok() ? "read as a state" : base::Text(s->error());
    EXPECT_THAT(text, StartsWith("could not read cloud VM state"));
    EXPECT_THAT(text, HasSubstr(says));
  }
}

// ---- JSON calls ---------------------------------------------------------------

TEST(CloudJSON, HeadersBodyAndAnswers) {
  CloudBench b;
  // The 201 body carries text after its first value, which the decoder must ignore. The 204 and
  // 409 bodies are not JSON and must not be decoded. The 200 body is truncated JSON and must
  // produce an error.
  b.sim.On("*", "/j/.*", [](const testing_support::RecordedRequest& r) {
    if (r.path == "/j/created") return SimResponse::Json(201, R"({"a":1} trailing)");
    if (r.path == "/j/empty") return SimResponse::Json(204, "not read");
    if (r.path == "/j/refused") return SimResponse::Json(409, "not json");
    if (r.path == "/j/bad") return SimResponse::Json(200, "{");
    return SimResponse::Status(404);
  });
  const std::string base = b.sim.ServiceBaseURL() + "/j";
  // The keys are given out of order and include a "<", to show the request body is written with
  // sorted keys at every depth and markup escaped.
  Value body = Value{{"z", 1}, {"a", Value{{"y", true}, {"b", "<"}}}};
  Value answer;
  auto status = deviceagent::cloudJSON(base::Context::Background(), b.client, "POST", base + "/created", "tok", &body,
                                       deviceagent::cloudValueTarget(&answer));
  ASSERT_TRUE(status.ok()) << base::Text(status.error());
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(answer, (Value{{"a", 1}}));
  auto sent = b.sim.RequestsTo("/j/created");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"a":{"b":"\u003c","y":true},"z":1})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");

  // Neither a 204 nor a 409 body is decoded: the status comes back without error and the target
  // keeps its earlier value.
  for (const char* leaf : {"/empty", "/refused"}) {
    Value untouched = "before";
    status = deviceagent::cloudJSON(base::Context::Background(), b.client, "GET", base + leaf, "", nullptr,
                                    deviceagent::cloudValueTarget(&untouched));
    ASSERT_TRUE(status.ok()) << leaf;
    EXPECT_EQ(untouched, "before") << leaf;
  }
  // A GET without a token still says it speaks JSON, and has no Authorization.
  auto get = b.sim.RequestsTo("/j/empty")[0];
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  EXPECT_EQ(get.Header("Authorization"), "");

  status = deviceagent::cloudJSON(base::Context::Background(), b.client, "GET", base + "/bad", "", nullptr,
                                  deviceagent::cloudValueTarget(&answer));
  EXPECT_FALSE(status.ok());
}

// With a token or with a body, a 307 is returned as the status instead of being followed, so
// credentials and payload never reach the Location target.
TEST(CloudJSON, CredentialsNeverFollowARedirect) {
  CloudBench b;
  SimResponse moved = SimResponse::Status(307);
  moved.headers = {{"Location", "/elsewhere"}};
  b.sim.On("*", "/moved", [moved](const testing_support::RecordedRequest&) { return moved; });
  b.sim.On("*", "/elsewhere", [](const testing_support::RecordedRequest&) { return SimResponse::Json(200, "{}"); });
  const std::string url = b.sim.ServiceBaseURL() + "/moved";
  Value body = Value::object();
  auto with_token = deviceagent::cloudJSON(base::Context::Background(), b.client, "GET", url, "tok", nullptr, nullptr);
  auto with_body = deviceagent::cloudJSON(base::Context::Background(), b.client, "POST", url, "", &body, nullptr);
  EXPECT_EQ(*with_token, 307);
  EXPECT_EQ(*with_body, 307);
  EXPECT_TRUE(b.sim.RequestsTo("/elsewhere").empty());
  // A bare GET (the local model list) follows as the client does.
  auto bare = deviceagent::cloudJSON(base::Context::Background(), b.client, "GET", url, "", nullptr, nullptr);
  EXPECT_EQ(*bare, 200);
}

// ---- Attestation ----------------------------------------------------------------

TEST(CloudAttestation, IdentityFromTheSignedDocument) {
  FakeInstanceMetadata imds("i-77", "4242", "ap-south-1");
  // attestEC2 makes three requests: a PUT for a session token with a 60-second TTL, then GETs for
  // the document and the signature, each carrying that token. The identity comes from the
  // document, and the target ref is "ec2:" plus the instance id.
  auto att = deviceagent::attestEC2(base::Context::Background(), deviceagent::cloudMetadataClient(), imds.URL());
  ASSERT_TRUE(att.ok()) << base::Text(att.error());
  EXPECT_EQ(att->Document, imds.Document());
  EXPECT_EQ(att->Signature, FakeInstanceMetadata::kSignature);
  EXPECT_EQ(att->Identity.TargetRef, "ec2:i-77");
  EXPECT_EQ(att->Identity.AccountID, "4242");
  EXPECT_EQ(att->Identity.Region, "ap-south-1");
  auto calls = imds.Requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "60");
  EXPECT_EQ(calls[1].Header("X-aws-ec2-metadata-token"), FakeInstanceMetadata::kToken);
}

TEST(CloudAttestation, HostileOrMissingAnswersTable) {
  // 20000 spaces push the instance id past the 16 KiB read limit, so the cut document is not valid
  // JSON.
  const std::string big(20000, ' ');
  struct Case {
    const char* name;
    std::function<void(FakeInstanceMetadata&)> script;
    std::string error_prefix;
  };
  // An empty token is still sent, so the failure shows up later, at the document fetch. A token
  // containing CR LF is refused when the request is built, so the error comes from the GET itself
  // rather than from a metadata message.
  const std::vector<Case> cases = {
      {"token refused", [](FakeInstanceMetadata& m) { m.SetTokenReply(FakeReply::Status(403)); },
       "IMDSv2 token unavailable"},
      {"empty token used as it is", [](FakeInstanceMetadata& m) { m.SetTokenReply(FakeReply::Text(200, "")); },
       "AWS signed identity unavailable"},
      {"token with a line break", [](FakeInstanceMetadata& m) { m.SetTokenReply(FakeReply::Text(200, "t\r\nX-A: 1")); },
       "Get "},
      {"no document", [](FakeInstanceMetadata& m) { m.SetDocumentReply(FakeReply::Status(404)); },
       "AWS signed identity unavailable"},
      {"no signature", [](FakeInstanceMetadata& m) { m.SetSignatureReply(FakeReply::Status(500)); },
       "AWS signed identity unavailable"},
      {"document not JSON", [](FakeInstanceMetadata& m) { m.SetDocumentReply(FakeReply::Text(200, "<xml/>")); },
       "invalid instance identity document"},
      {"document cut at 16 KiB",
       [big](FakeInstanceMetadata& m) { m.SetDocumentReply(FakeReply::Text(200, "{\"instanceId\":\"" + big + "\"}")); },
       "invalid instance identity document"},
      {"instance id a number",
       [](FakeInstanceMetadata& m) { m.SetDocumentReply(FakeReply::Json(200, R"({"instanceId":7})")); },
       "invalid instance identity document: unexpected JSON type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstanceMetadata imds;
    c.script(imds);
    auto att = deviceagent::attestEC2(base::Context::Background(), deviceagent::cloudMetadataClient(), imds.URL());
    EXPECT_THAT(base::Text(att.error()), StartsWith(c.error_prefix));
  }
  // Unset, no metadata service is reached at all.
  auto unset = deviceagent::attestEC2(base::Context::Background(), deviceagent::cloudMetadataClient(), "");
  // An empty address fails before any request is made.
  EXPECT_EQ(base::Text(unset.error()), "instance metadata service address is not set");
}

TEST(CloudAttestation, MetadataNeverGoesThroughAProxy) {
  FakeInstanceMetadata imds;
  // Each proxy variable points at port 1, where nothing listens, and no_proxy is unset so nothing
  // exempts the address; the call succeeds only if the metadata client ignores proxy settings.
  testing_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  testing_support::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  testing_support::ScopedEnv none("no_proxy", std::nullopt);
  auto att = deviceagent::attestEC2(base::Context::Background(), deviceagent::cloudMetadataClient(), imds.URL());
  EXPECT_TRUE(att.ok()) << base::Text(att.error());
}

// ---- Mode start ---------------------------------------------------------------

base::Error RunMode(CloudBench& b, const std::function<void(deviceagent::cloudVMOptions&)>& change = {}) {
  deviceagent::cloudVMOptions o = b.Options();
  if (change) change(o);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Error err = deviceagent::runCloudVMWith(ctx, o);
  cancel();
  return err;
}

// The claim path: one unauthenticated claim, the authority saved with the attested identity, then
// one authenticated capability report, after which the mode returns without serving.
TEST(CloudClaim, ClaimStoresTheAuthorityAndReportsOnce) {
  CloudBench b;
  b.api.Claim().Queue(SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("agent-9", "tok-9")));
  ASSERT_EQ(RunMode(b, [](auto& o) { o.ClaimCode = "CODE-1"; }), nullptr);

  auto claims = b.api.Claims();
  ASSERT_EQ(claims.size(), 1u);
  // The claim body has its keys in sorted order, an empty agent_identity and no Authorization
  // header.
  Value want = Value::object();
  want["agent_identity"] = "";
  want["agent_protocol_version"] = "2";
  want["attestation"] = Value{{"document", b.imds.Document()}, {"signature", FakeInstanceMetadata::kSignature}};
  want["claim_code"] = "CODE-1";
  EXPECT_EQ(claims[0].body, base::json::Write(want).value());
  EXPECT_EQ(claims[0].Header("Authorization"), "");

  const cloudVMState s = b.Stored();
  EXPECT_EQ(s.AgentID, "agent-9");
  EXPECT_EQ(s.AgentToken, "tok-9");
  EXPECT_EQ(s.TargetRef, cloud_test::kTargetRef);
  EXPECT_EQ(s.AccountID, cloud_test::kAccount);
  EXPECT_EQ(s.Region, cloud_test::kRegion);

  auto reports = b.api.CapabilityReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, "/cloud-vm-agent/v1/agents/agent-9/capability-reports");
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer tok-9");
  // "probed" is what the facts report when the fake docker lists no nvidia runtime.
  EXPECT_EQ(reports[0].body, R"({"facts":{"adapter_availability":"probed","agent_protocol_version":"2","platform":"linux"}})");
  // One-shot: nothing is served.
  EXPECT_TRUE(b.api.ConfigurationFetches().empty());
  EXPECT_THAT(b.docker.Commands(), ::testing::ElementsAre("info"));  // the report's runtime query
}

TEST(CloudClaim, RefusedClaimsStoreNothing) {
  struct Case {
    const char* name;
    SimResponse answer;
    std::string error;
  };
  // Only a 201 whose answer holds a valid agent id and a token free of CR and LF is accepted.
  // Every refusal leaves no state file and sends no report.
  const std::vector<Case> cases = {
      {"no token", SimResponse::Json(201, R"({"agent_id":"a"})"), "cloud VM claim rejected (201)"},
      {"no agent id", SimResponse::Json(201, R"({"agent_token":"t"})"), "cloud VM claim rejected (201)"},
      {"empty answer", SimResponse::Json(201, "{}"), "cloud VM claim rejected (201)"},
      {"agent id with path characters", SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("../a", "t")),
       "cloud VM claim rejected (201)"},
      {"refused", SimResponse::Json(403, CloudVMAgentAPI::AuthorityJSON("a", "t")), "cloud VM claim rejected (403)"},
      {"200 instead of 201", SimResponse::Json(200, CloudVMAgentAPI::AuthorityJSON("a", "t")),
       "cloud VM claim rejected (200)"},
      // Every later call sends the token in a header.
      {"token with CR", SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("a", "t\rX")),
       "cloud VM claim rejected (201)"},
      {"token with LF", SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("a", "t\nX")),
       "cloud VM claim rejected (201)"},
      {"token with CR LF", SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("a", "t\r\nX-Other: 1")),
       "cloud VM claim rejected (201)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudBench b;
    b.api.Claim().Queue(c.answer);
    EXPECT_EQ(base::Text(RunMode(b, [](auto& o) { o.ClaimCode = "C"; })), c.error);
    EXPECT_FALSE(std::filesystem::exists(b.state_path));
    EXPECT_TRUE(b.api.CapabilityReports().empty());
  }
}

// Enrolment polls through two 204 answers until the 201 arrives, attesting afresh each round, as
// the three token PUTs show. Identity fields in the answer are ignored in favour of the attested
// ones. The missing verification key is only checked after storing and reporting, so the run ends
// with that error but with one report sent.
TEST(CloudEnrolment, WaitsForAnIssuedClaimThenServesOrEnds) {
  CloudBench b;
  b.api.Enrollment().Queue(SimResponse::Status(204));
  b.api.Enrollment().Queue(SimResponse::Status(204));
  // The answer's identity fields lose to the attested ones.
  b.api.Enrollment().Queue(SimResponse::Json(
      201, R"({"agent_id":"agent-1","agent_token":"t-1","target_ref":"ec2:other","region":"xx-west-9"})"));
  EXPECT_EQ(base::Text(RunMode(b, [](auto& o) { o.VerificationKey = ""; })), "configuration verification key is required");

  auto enrolments = b.api.Enrollments();
  ASSERT_EQ(enrolments.size(), 3u);
  const Value first = Body(enrolments[0]);
  // Without the identity flag, the agent identity is "olvenray-" followed by the instance id.
  EXPECT_EQ(first["agent_identity"], "olvenray-i-0abc123def4567890");
  EXPECT_EQ(first["agent_protocol_version"], "2");
  EXPECT_EQ(first["target_ref"], cloud_test::kTargetRef);
  EXPECT_EQ(first["attestation"]["document"], b.imds.Document());
  // A fresh attestation for every round.
  size_t tokens = 0;
  for (const auto& r : b.imds.Requests()) tokens += r.method == "PUT";
  EXPECT_EQ(tokens, 3u);

  const cloudVMState s = b.Stored();
  EXPECT_EQ(s.AgentID, "agent-1");
  EXPECT_EQ(s.AgentToken, "t-1");
  EXPECT_EQ(s.TargetRef, cloud_test::kTargetRef);
  EXPECT_EQ(s.Region, cloud_test::kRegion);
  EXPECT_EQ(b.api.CapabilityReports().size(), 1u);
  EXPECT_TRUE(b.api.ConfigurationFetches().empty());
}

TEST(CloudEnrolment, StartTable) {
  struct Case {
    const char* name;
    std::function<void(CloudBench&)> script;
    std::function<void(deviceagent::cloudVMOptions&)> options;
    std::string error;
    size_t enrolments, reports;
  };
  // Pre-stores an enrolled state so the start skips enrolment.
  auto enrolled = [](CloudBench& b) { b.Store(CloudBench::Enrolled()); };
  // enrolments and reports count the requests the API saw. Probing after a fresh enrolment sends
  // two reports, while an enrolled start that probes sends one. Metadata failure and an unreadable
  // state file stop the start before any enrolment.
  const std::vector<Case> cases = {
      {"the identity flag wins",
       [](CloudBench& b) { b.api.Enrollment().Queue(SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("a", "t"))); },
       [](auto& o) {
         o.AgentIdentity = "my-gpu";
         o.Probe = true;
       },
       "", 1, 2},
      {"enrolled and probing: one report only", enrolled, [](auto& o) { o.Probe = true; }, "", 0, 1},
      {"enrolled without a key", enrolled, [](auto& o) { o.VerificationKey = ""; },
       "configuration verification key is required", 0, 0},
      {"enrolment refused",
       [](CloudBench& b) { b.api.Enrollment().Queue(SimResponse::Status(403)); }, {},
       "cloud VM enrollment returned 403", 1, 0},
      {"enrolment without authority",
       [](CloudBench& b) { b.api.Enrollment().Queue(SimResponse::Json(201, R"({"agent_id":"a"})")); }, {},
       "cloud VM enrollment response omitted agent authority", 1, 0},
      {"metadata down",
       [](CloudBench& b) { b.imds.SetTokenReply(FakeReply::Status(500)); }, {}, "IMDSv2 token unavailable", 0, 0},
      {"state file not JSON",
       [](CloudBench& b) {
         std::filesystem::create_directories(base::Dirname(b.state_path));
         std::ofstream(b.state_path) << "{";
       },
       {}, "invalid cloud VM state", 0, 0},
      {"report refused",
       [](CloudBench& b) {
         b.Store(CloudBench::Enrolled());
         b.api.CapabilityReport().SetStanding(SimResponse::Status(500));
       },
       [](auto& o) { o.Probe = true; }, "cloud capability report returned 500", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudBench b;
    c.script(b);
    const std::string got = base::Text(RunMode(b, c.options));
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, StartsWith(c.error));
    }
    auto enrolments = b.api.Enrollments();
    EXPECT_EQ(enrolments.size(), c.enrolments);
    // Only the identity-flag case checks the sent identity, since it is the only case that sets
    // it.
    if (std::string(c.name) == "the identity flag wins") {
      EXPECT_EQ(Body(enrolments[0])["agent_identity"], "my-gpu");
    }
    EXPECT_EQ(b.api.CapabilityReports().size(), c.reports);
    EXPECT_TRUE(b.api.ConfigurationFetches().empty());
  }
}

// A token that cannot go into a header is never stored, on a first
// enrolment nor on a re-enrolment.
TEST(CloudEnrolment, TokenWithALineBreakIsNeverStored) {
  // Each token carries CR, LF or both. The first block covers a first enrolment, the second a
  // re-enrolment from stored state.
  for (const std::string token : {"t\rX", "t\nX", "t\r\nX-Other: 1"}) {
    SCOPED_TRACE(base::Quote(token));
    {
      CloudBench b;
      b.api.Enrollment().Queue(SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("a", token)));
      EXPECT_EQ(base::Text(RunMode(b)), "cloud VM enrollment response omitted agent authority");
      EXPECT_FALSE(std::filesystem::exists(b.state_path));
      EXPECT_TRUE(b.api.CapabilityReports().empty());
    }
    {
      CloudBench b;
      cloudVMState s = CloudBench::Enrolled();
      b.Store(s);
      b.api.Enrollment().Queue(SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("a", token)));
      // reclaimCloudVM resets the stored record before enrolling, so a rejected token leaves the
      // reset record with an empty id and token.
      EXPECT_EQ(base::Text(deviceagent::reclaimCloudVM(base::Context::Background(), b.client, b.Options(), s)),
                "cloud VM enrollment response omitted agent authority");
      // The reset record stays as it was stored before the call.
      EXPECT_EQ(b.Stored().AgentToken, "");
      EXPECT_EQ(b.Stored().AgentID, "");
      EXPECT_TRUE(b.api.CapabilityReports().empty());
    }
  }
}

TEST(CloudProbe, DockerWithTheNvidiaRuntimeOffersVLLM) {
  struct Case {
    const char* name;
    std::function<void(cloud_test::FakeDocker&)> script;
    Value want;
  };
  // Only a runtimes answer with a quoted "nvidia" key offers the vllm adapter. An answer without
  // it, an unparsable answer or a failing docker all fall back to "probed". The runtimes are
  // queried exactly once, in every case.
  const std::vector<Case> cases = {
      {"nvidia runtime", [](auto& d) { d.Script("info", R"({"nvidia":{"path":"nvidia-container-runtime"}})"); },
       Value::array({Value{{"name", "vllm"}}})},
      {"runc only", [](auto&) {}, "probed"},
      {"nvidia without quotes", [](auto& d) { d.Script("info", R"({nvidia})"); }, "probed"},
      {"docker fails", [](auto& d) { d.Script("fail-info", "1"); }, "probed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudBench b;
    c.script(b.docker);
    const Value facts = deviceagent::cloudFacts(base::Context::Background(), b.Options().Sources);
    EXPECT_EQ(facts["adapter_availability"], c.want);
    EXPECT_EQ(facts["agent_protocol_version"], "2");
    EXPECT_THAT(b.docker.Calls(), ::testing::ElementsAre(::testing::ElementsAre("info", "--format", "{{json .Runtimes}}")));
  }
}

// With no answer queued, each enrolment attempt comes back empty. After six attempts the reclaim
// gives up, leaving the reset record stored.
TEST(CloudReclaim, SixEmptyAnswersThenGivesUp) {
  CloudBench b;
  cloudVMState s = CloudBench::Enrolled();
  s.Generation = 4;
  s.SessionID = "old";
  b.Store(s);
  auto err = deviceagent::reclaimCloudVM(base::Context::Background(), b.client, b.Options(), s);
  EXPECT_EQ(base::Text(err), "no issued claim became available");
  EXPECT_EQ(b.api.Enrollments().size(), 6u);
  size_t tokens = 0;
  for (const auto& r : b.imds.Requests()) tokens += r.method == "PUT";
  EXPECT_EQ(tokens, 1u);  // one attestation for every attempt
  // The reset record stays, so the next start enrols again.
  const cloudVMState stored = b.Stored();
  EXPECT_EQ(stored.AgentID, "");
  EXPECT_EQ(stored.Generation, 0);
  EXPECT_EQ(stored.TargetRef, cloud_test::kTargetRef);
}

TEST(CloudReclaim, NewAuthorityIsStoredAndReported) {
  CloudBench b;
  cloudVMState s = CloudBench::Enrolled();
  b.Store(s);
  b.api.Enrollment().Queue(SimResponse::Status(204));
  b.api.Enrollment().Queue(SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("agent-2", "tok-2")));
  // On success the caller's state is updated in place, the new token is stored, and the new token
  // authenticates the single report.
  ASSERT_EQ(deviceagent::reclaimCloudVM(base::Context::Background(), b.client, b.Options(), s), nullptr);
  EXPECT_EQ(s.AgentID, "agent-2");
  EXPECT_EQ(b.Stored().AgentToken, "tok-2");
  ASSERT_EQ(b.api.CapabilityReports().size(), 1u);
  EXPECT_EQ(b.api.CapabilityReports()[0].Header("Authorization"), "Bearer tok-2");
}

}  // namespace
