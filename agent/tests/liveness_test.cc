// Presence and heartbeats against the service simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/api.h"
#include "base/crypto.h"
#include "testing/service_sim.h"

namespace {

using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

base::ContextPtr Background() { return base::Context::Background(); }

// Thirty-two bytes encode to 11 base64 groups of 4 characters, one of them padding, so this is the
// one key shape the tests accept.
const std::string kKey = base::Base64Encode(std::string(32, '\x07'));  // 44 characters

// By default the client follows no redirects and waits 10 seconds; tests pass a redirect policy or
// a shorter timeout only where that is the point.
base::HttpClient Client(base::RedirectPolicy redirects = base::RedirectPolicy::kNone,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  base::HttpClientOptions o;
  o.timeout = timeout;
  o.redirects = redirects;
  return base::HttpClient(o);
}

class DeviceApi : public ::testing::Test {
 protected:
  ServiceSim sim_;
  // Members are initialized in declaration order, so sim_ already exists when its URL is read
  // here.
  std::string base_ = sim_.DeviceAgentURL();
};

// Checks the request as well as the answer: one POST to the device's presence path, a bearer
// token, a JSON content type and a body holding only the agent version.
TEST_F(DeviceApi, PresenceSendsVersionWithBearerToken) {
  sim_.On("POST", "/device-agent/v1/devices/dev-1/presence",
          [](const RecordedRequest&) { return SimResponse::Json(202, R"({"configuration_public_key":")" + kKey + "\"}"); });
  auto key = agent::Presence(Background(), {Client(), base_, "dev-1", "tok"});
  ASSERT_TRUE(key.ok()) << base::Text(key.error());
  EXPECT_EQ(*key, kKey);
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"agent_version":"2.0.23"})");
}

TEST_F(DeviceApi, PresenceAnswers) {
  // Swapping '+' and '/' for '-' and '_' keeps the 32-byte length and changes only the alphabet,
  // so a rejection can come only from the alphabet.
  const std::string url_safe = [] {
    std::string k = base::Base64Encode(std::string(32, '\xfb'));  // "+/v7..."
    for (char& c : k) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return k;
  }();
  // Dropping the last of the 44 characters removes the trailing '=' pad.
  const std::string unpadded = base::Base64Encode(std::string(32, '\x01')).substr(0, 43);
  // JSON whose closing brace is the 4096th byte, and one a byte longer.
  auto sized = [](size_t total) {
    // The 2 subtracted leaves room for the closing quote and brace, so the result is exactly total
    // bytes long. total must exceed head.size() + 2, or the size_t subtraction wraps.
    std::string head = R"({"configuration_public_key":")" + kKey + R"(","pad":")";
    return head + std::string(total - head.size() - 2, 'p') + "\"}";
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Whenever this is empty, the case expects Presence to return kKey.
    std::string want_error;  // "" for kKey
  } cases[] = {
      {"valid", 202, R"({"configuration_public_key":")" + kKey + R"(","other":1})", ""},
      {"text after the value", 202, R"({"configuration_public_key":")" + kKey + R"("} trailing [)", ""},
      {"bad UTF-8 in another member", 202, "{\"note\":\"\xFF\",\"configuration_public_key\":\"" + kKey + "\"}", ""},
      {"value ends at the limit", 202, sized(4096), ""},
      {"value ends within the limit, body runs on", 202,
       R"({"configuration_public_key":")" + kKey + "\"}" + std::string(8000, ' ') + "x", ""},
      {"value runs past the limit", 202, sized(4097), "invalid presence response"},
      {"not JSON", 202, "<html>", "invalid presence response"},
      {"empty body", 202, "", "invalid presence response"},
      {"key of wrong type", 202, R"({"configuration_public_key":32})", "invalid presence response"},
      {"array", 202, "[]", "invalid presence response"},
      {"no key", 202, "{}", "invalid verification key"},
      {"null key", 202, R"({"configuration_public_key":null})", "invalid verification key"},
      {"unpadded", 202, R"({"configuration_public_key":")" + unpadded + "\"}", "invalid verification key"},
      {"URL-safe alphabet", 202, R"({"configuration_public_key":")" + url_safe + "\"}", "invalid verification key"},
      {"31 bytes", 202,
       R"({"configuration_public_key":")" + base::Base64Encode(std::string(31, 'k')) + "\"}",
       "invalid verification key"},
      {"33 bytes", 202,
       R"({"configuration_public_key":")" + base::Base64Encode(std::string(33, 'k')) + "\"}",
       "invalid verification key"},
      {"200 is not 202", 200, R"({"configuration_public_key":")" + kKey + "\"}", "presence service returned 200"},
      {"500", 500, "", "presence service returned 500"},
      {"404", 404, "", "presence service returned 404"},
  };
  // The table splits failures three ways. A status other than 202 reports that status, even with a
  // valid body. Unparseable JSON, a value running past 4096 bytes, a non-object, or a key of the
  // wrong type give "invalid presence response". A key that is missing, null, unpadded, URL-safe,
  // or not exactly 32 bytes gives "invalid verification key". Text after the value and bad bytes
  // elsewhere are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures c by reference. That holds because Presence finishes within this
    // iteration.
    sim_.On("POST", ".*/presence", [&c](const RecordedRequest&) { return SimResponse::Json(c.status, c.body); });
    auto key = agent::Presence(Background(), {Client(), base_, "dev-1", "tok"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.ok()) << base::Text(key.error());
      EXPECT_EQ(*key, kKey);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(base::Text(key.error()), c.want_error);
    }
  }
}

// Both 401 and 403 give the ErrDeviceInactive sentinel itself, compared by identity, whatever the
// body. A body that carries a valid key still fails.
TEST_F(DeviceApi, PresenceWithdrawnAccessIsTheSentinel) {
  for (int status : {401, 403}) {
    for (const std::string& body : {std::string(), R"({"configuration_public_key":")" + kKey + "\"}"}) {
      sim_.On("POST", ".*/presence", [&](const RecordedRequest&) { return SimResponse::Json(status, body); });
      auto key = agent::Presence(Background(), {Client(), base_, "dev-1", "tok"});
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error(), agent::ErrDeviceInactive);
      EXPECT_EQ(base::Text(key.error()), "device access is no longer active");
    }
  }
}

// Only one trailing slash is trimmed from the base, and the id goes in unescaped. So "a/b" adds a
// path segment, and "a?b" moves "b/presence" into the query.
TEST_F(DeviceApi, PathsKeepTheBaseAndTheIdAsGiven) {
  sim_.On("POST", ".*", [](const RecordedRequest&) { return SimResponse::Status(500); });
  struct Case {
    std::string base, id, path, query;
  } cases[] = {
      {base_ + "/", "d1", "/device-agent/v1/devices/d1/presence", ""},
      {base_ + "//", "d1", "/device-agent/v1//devices/d1/presence", ""},
      {base_, "a/b", "/device-agent/v1/devices/a/b/presence", ""},
      {base_, "a?b", "/device-agent/v1/devices/a", "b/presence"},
  };
  for (const auto& c : cases) {
    // Reset makes reqs hold only this case's request, and the 500 route is registered again after
    // it.
    sim_.Reset();
    sim_.On("POST", ".*", [](const RecordedRequest&) { return SimResponse::Status(500); });
    (void)agent::Presence(Background(), {Client(), c.base, c.id, "tok"});  // only the request is looked at
    auto reqs = sim_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.id;
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
  }
}

// Presence gets a 307 and the heartbeat gets a 302. The calls must not follow either, even when
// the client they are given uses the standard redirect policy, so the /elsewhere route never sees
// a request.
TEST_F(DeviceApi, RedirectsAreNeverFollowed) {
  sim_.On("POST", ".*/presence", [this](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(307);
    r.headers.emplace_back("Location", base_ + "/elsewhere");
    return r;
  });
  sim_.On("POST", ".*/heartbeats", [this](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(302);
    r.headers.emplace_back("Location", base_ + "/elsewhere");
    return r;
  });
  sim_.On("*", ".*/elsewhere", [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
  for (auto policy : {base::RedirectPolicy::kNone, base::RedirectPolicy::kStandard}) {
    auto key = agent::Presence(Background(), {Client(policy), base_, "dev-1", "tok"});
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(base::Text(key.error()), "presence service returned 307");
    agent::Heartbeat hb;
    // Heartbeat errors carry the status text, such as "302 Found", while Presence errors give the
    // bare number.
    EXPECT_EQ(base::Text(agent::SendHeartbeat(Background(), {Client(policy), base_, "dev-1", "tok"}, hb)),
              "heartbeat returned 302 Found");
  }
  EXPECT_TRUE(sim_.RequestsTo(".*/elsewhere").empty());
}

// Both the 3-second response delay against a 200 ms timeout and a loopback port with nothing
// expected to listen become the same generic "presence service unavailable".
TEST_F(DeviceApi, PresenceTransportFailuresBecomeUnavailable) {
  sim_.On("POST", ".*/presence", [](const RecordedRequest&) {
    SimResponse r = SimResponse::Json(202, R"({"configuration_public_key":")" + kKey + "\"}");
    r.delay = std::chrono::seconds(3);
    return r;
  });
  auto slow = agent::Presence(Background(),
                              {Client(base::RedirectPolicy::kNone, std::chrono::milliseconds(200)), base_, "d", "t"});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(base::Text(slow.error()), "presence service unavailable");

  auto refused = agent::Presence(Background(), {Client(), "https://127.0.0.1:1/device-agent/v1", "d", "t"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::Text(refused.error()), "presence service unavailable");
}

// A base URL without a scheme fails while the request is being built. That error comes up
// unchanged, is neither a transport error nor "unavailable", and nothing reaches the simulator.
TEST_F(DeviceApi, PresenceRequestThatCannotBeBuiltIsPassedUp) {
  auto key = agent::Presence(Background(), {Client(), "no scheme here", "d", "t"});
  ASSERT_FALSE(key.ok());
  EXPECT_NE(base::Text(key.error()), "presence service unavailable");
  EXPECT_FALSE(base::Is(key.error(), base::ErrHttpTransport));
  EXPECT_TRUE(sim_.Requests().empty());
}

// Only 202 gives a null error, so Text yields "". Every other status, 200 and 204 included,
// reports its code and status text. The body must match EncodeHeartbeat byte for byte, and the
// trailing "/" on the base is trimmed.
TEST_F(DeviceApi, HeartbeatBodyAndStatus) {
  agent::Heartbeat hb;
  hb.RuntimeOK = true;
  hb.AgentVersion = agent::Version;
  struct Case {
    int status;
    std::string want;
  } cases[] = {{202, ""}, {200, "heartbeat returned 200 OK"}, {204, "heartbeat returned 204 No Content"},
               {500, "heartbeat returned 500 Internal Server Error"}, {401, "heartbeat returned 401 Unauthorized"}};
  for (const auto& c : cases) {
    sim_.Reset();
    sim_.On("POST", "/device-agent/v1/devices/dev-9/heartbeats",
            [&c](const RecordedRequest&) { return SimResponse::Json(c.status, "{}"); });
    EXPECT_EQ(base::Text(agent::SendHeartbeat(Background(), {Client(), base_ + "/", "dev-9", "tok"}, hb)), c.want);
    auto reqs = sim_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, agent::EncodeHeartbeat(hb).value());
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  }
}

TEST_F(DeviceApi, HeartbeatDoesNotReadTheAnswer) {
  // An endless answer body: the call must still return.
  sim_.On("POST", ".*/heartbeats", [](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(202);
    // The 64 KiB chunks keep coming until write reports false, so the call can return only by not
    // draining the body.
    r.stream = [](const testing_support::StreamWrite& write) {
      std::string chunk(65536, 'z');
      while (write(chunk.data(), chunk.size())) {
      }
      return false;
    };
    return r;
  });
  // A null error is success; the 202 status alone decides it.
  EXPECT_EQ(agent::SendHeartbeat(Background(), {Client(), base_, "d", "t"}, agent::Heartbeat{}), nullptr);
}

// Unlike Presence, SendHeartbeat passes transport failures up as the base HTTP transport or
// timeout error instead of rewording them.
TEST_F(DeviceApi, HeartbeatTransportFailureIsPassedUp) {
  base::Error err = agent::SendHeartbeat(Background(), {Client(), "https://127.0.0.1:1/device-agent/v1", "d", "t"}, {});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::Is(err, base::ErrHttpTransport) || base::Is(err, base::ErrHttpTimeout)) << base::Text(err);
}

// With an empty token and no body, DeviceCall sends no Authorization or Content-Type header and an
// empty body. The answer comes back parsed as JSON in resp->value.
TEST_F(DeviceApi, DeviceCallWithoutBodyOrToken) {
  sim_.On("GET", ".*", [](const RecordedRequest&) { return SimResponse::Json(200, "[1,2,3]"); });
  auto resp = agent::DeviceCall(Background(), Client(), "GET", base_ + "/claims/x", "", std::nullopt, 200, 0);
  ASSERT_TRUE(resp.ok()) << base::Text(resp.error());
  ASSERT_TRUE(resp->value.has_value() && resp->value->ok());
  EXPECT_EQ(**resp->value, base::json::Value::array({1, 2, 3}));
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_EQ(reqs[0].body, "");
}

}  // namespace
