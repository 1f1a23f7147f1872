/*
 * Tests claiming a device against the service simulator. claimWith posts the claim code, display
 * name and agent identity, and accepts only a 201 answer whose device id and agent token pass its
 * checks. It writes the state file first and only then calls the report function with a
 * DeviceClient built from the base URL, id and token. The fixture keeps the state path inside a
 * scratch directory. Refused answers and redirects must leave no file behind. A failed first
 * report keeps the file, with mode 0600. Reading the answer is bounded both by size and by the
 * client's time-out.
 */
#include "agent/claim.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/scratch.h"
#include "testing/service_sim.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = dir_.path() + "/private/state.json"; }

  // Runs claimWith with fixed claim values and a base URL ending in "/". The report callback
  // records what its DeviceClient carried and returns `report_err`, so a test can make the first
  // report fail.
  base::Result<State> Run(const base::HttpClient& client, std::vector<std::string>* reported = nullptr,
                          base::Error report_err = nullptr) {
    return claimWith(base::Context::Background(), client, sim_.DeviceAgentURL() + "/", "CODE-1", "Studio Mac",
                     "mac-0123", state_, [&](const base::ContextPtr&, const DeviceClient& device) -> base::Error {
                       if (reported) *reported = {device.base_url, device.device_id, device.agent_token};
                       return report_err;
                     });
  }

  ServiceSim sim_;
  testing_support::ScratchDir dir_{"olv-claim"};
  std::string state_;
};

// Redirects default to kNone, so a test must opt into following redirects.
base::HttpClient Client(base::RedirectPolicy redirects = base::RedirectPolicy::kNone,
                        std::chrono::milliseconds timeout = 10s) {
  base::HttpClientOptions options;
  options.timeout = timeout;
  options.redirects = redirects;
  return base::HttpClient(options);
}

// The request body's keys are sorted, and the claim itself carries no Authorization. The unknown
// "extra" member is ignored. The state file keeps only the id and the token.
TEST_F(ClaimTest, AcceptedClaimWritesStateThenReports) {
  sim_.On("POST", "/device-agent/v1/claims/complete", [](const RecordedRequest&) {
    return SimResponse::Json(201, R"({"device_id":"dev_9-A","agent_token":"tok-9","extra":1})");
  });
  std::vector<std::string> reported;
  auto st = Run(Client(), &reported);
  ASSERT_TRUE(st.ok()) << base::Text(st.error());
  EXPECT_EQ(st->DeviceID, "dev_9-A");
  EXPECT_EQ(st->AgentToken, "tok-9");
  auto reqs = sim_.RequestsTo("/device-agent/v1/claims/complete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"agent_identity":"mac-0123","claim_code":"CODE-1","display_name":"Studio Mac"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(*base::ReadFile(state_), R"({"device_id":"dev_9-A","agent_token":"tok-9"})");
  // The report gets the base URL with its one "/" removed.
  EXPECT_EQ(reported, (std::vector<std::string>{sim_.DeviceAgentURL(), "dev_9-A", "tok-9"}));
}

// None of these answers may write the state file or reach the report. The id must be non-empty,
// free of "/" and "?", and at most 128 characters long. The token must contain no control
// characters.
TEST_F(ClaimTest, RefusedAnswersWriteNothing) {
  struct Case {
    const char* name;
    SimResponse answer;
    std::string error;  // "*": any decoding error
  } cases[] = {
      {"200 is not 201", SimResponse::Json(200, R"({"device_id":"d","agent_token":"t"})"),
       "device claim returned 200 OK"},
      {"expired code", SimResponse::Json(410, "{}"), "device claim returned 410 Gone"},
      {"no token", SimResponse::Json(201, R"({"device_id":"d"})"), "device claim response omitted device authority"},
      {"empty id", SimResponse::Json(201, R"({"device_id":"","agent_token":"t"})"),
       "device claim response omitted device authority"},
      {"null body", SimResponse::Json(201, "null"), "device claim response omitted device authority"},
      {"id with slash", SimResponse::Json(201, R"({"device_id":"../x","agent_token":"t"})"),
       "device claim response omitted device authority"},
      {"id with query", SimResponse::Json(201, R"({"device_id":"d?x=1","agent_token":"t"})"),
       "device claim response omitted device authority"},
      {"id too long", SimResponse::Json(201, R"({"device_id":")" + std::string(129, 'a') + R"(","agent_token":"t"})"),
       "device claim response omitted device authority"},
      // Every later call sends the token in a header, where these cannot go.
      {"token with CR LF", SimResponse::Json(201, R"({"device_id":"d","agent_token":"t\r\nX-Other: 1"})"),
       "device claim response omitted device authority"},
      {"token with LF", SimResponse::Json(201, R"({"device_id":"d","agent_token":"t\n"})"),
       "device claim response omitted device authority"},
      {"token with NUL", SimResponse::Json(201, R"({"device_id":"d","agent_token":"t\u0000"})"),
       "device claim response omitted device authority"},
      {"token with ESC", SimResponse::Json(201, R"({"device_id":"d","agent_token":"\u001bt"})"),
       "device claim response omitted device authority"},
      {"token with DEL", SimResponse::Json(201, R"({"device_id":"d","agent_token":"t\u007f"})"),
       "device claim response omitted device authority"},
      {"not json", SimResponse::Json(201, "<html>"), "*"},
      {"id not a string", SimResponse::Json(201, R"({"device_id":7,"agent_token":"t"})"), "*"},
  };
  for (const auto& c : cases) {
    sim_.Reset();
    sim_.On("POST", ".*/claims/complete", [&](const RecordedRequest&) { return c.answer; });
    bool reported = false;
    auto st = claimWith(base::Context::Background(), Client(), sim_.DeviceAgentURL(), "C", "N", "mac-1", state_,
                        [&](const base::ContextPtr&, const DeviceClient&) -> base::Error {
                          reported = true;
                          return nullptr;
                        });
    ASSERT_FALSE(st.ok()) << c.name;
    if (c.error == "*") {
      EXPECT_FALSE(base::Text(st.error()).empty()) << c.name;
    } else {
      EXPECT_EQ(base::Text(st.error()), c.error) << c.name;
    }
    EXPECT_FALSE(reported) << c.name;
    EXPECT_FALSE(std::filesystem::exists(state_)) << c.name;
  }
  // Exactly 128 characters is accepted, so the limit falls between this case and the 129-character
  // one above.
  std::string ok_id(128, 'a');
  sim_.Reset();
  sim_.On("POST", ".*/claims/complete", [&](const RecordedRequest&) {
    return SimResponse::Json(201, R"({"device_id":")" + ok_id + R"(","agent_token":"t"})");
  });
  EXPECT_TRUE(Run(Client()).ok());
}

// Even a client that follows redirects must stop at the 307. The claim code must never reach the
// Location target.
TEST_F(ClaimTest, RedirectIsNeverFollowedWithTheCode) {
  sim_.On("POST", ".*/claims/complete", [&](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(307);
    r.headers.emplace_back("Location", sim_.ServiceBaseURL() + "/elsewhere");
    return r;
  });
  sim_.On("*", "/elsewhere", [](const RecordedRequest&) {
    return SimResponse::Json(201, R"({"device_id":"d","agent_token":"t"})");
  });
  auto st = Run(Client(base::RedirectPolicy::kStandard));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(base::Text(st.error()), "device claim returned 307 Temporary Redirect");
  EXPECT_TRUE(sim_.RequestsTo("/elsewhere").empty());
  EXPECT_FALSE(std::filesystem::exists(state_));
}

// The state is written before the report runs, so a failing report leaves the device claimed on
// disk. The claim returns the report's own error.
TEST_F(ClaimTest, FailedReportKeepsTheState) {
  sim_.On("POST", ".*/claims/complete", [](const RecordedRequest&) {
    return SimResponse::Json(201, R"({"device_id":"dev-2","agent_token":"tok-2"})");
  });
  auto st = Run(Client(), nullptr, base::NewError("baseline capability probe returned 503 Service Unavailable"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(base::Text(st.error()), "baseline capability probe returned 503 Service Unavailable");
  auto saved = LoadState(state_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->DeviceID, "dev-2");
  struct stat sb {};
  ASSERT_EQ(::stat(state_.c_str(), &sb), 0);
  // The state file holds the agent token, and only its owner may read or write it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// Claim, unlike claimWith, sends a real first capability report, using the token it just received.
TEST_F(ClaimTest, RealClaimSendsTheFirstReport) {
  sim_.On("POST", ".*/claims/complete", [](const RecordedRequest&) {
    return SimResponse::Json(201, R"({"device_id":"dev-3","agent_token":"tok-3"})");
  });
  sim_.On("POST", "/device-agent/v1/devices/dev-3/capability-reports",
          [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
  auto st = Claim(base::Context::Background(), Client(), sim_.DeviceAgentURL(), "C", "N", "mac-1", state_);
  ASSERT_TRUE(st.ok()) << base::Text(st.error());
  auto reports = sim_.RequestsTo(".*/capability-reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer tok-3");
}


// An answer body the service never ends: `head` and then white space, a
// little at a time, until the client goes away.
SimResponse Endless(int status, std::string head, char fill) {
  SimResponse r = SimResponse::Status(status);
  r.headers.emplace_back("Content-Type", "application/json");
  // Writes `head`, then 64 KiB chunks of `fill` every millisecond. It stops only when a write
  // fails, meaning the client has closed the connection.
  r.stream = [head = std::move(head), fill](const testing_support::StreamWrite& write) {
    if (!write(head.data(), head.size())) return false;
    const std::string chunk(64 * 1024, fill);
    while (write(chunk.data(), chunk.size())) std::this_thread::sleep_for(1ms);
    return false;
  };
  return r;
}

TEST_F(ClaimTest, AnswerIsItsFirstValueAlone) {
  // The first value is taken as soon as it ends; nothing after it is read,
  // and a byte that is not UTF-8 in a member nobody reads costs nothing.
  const SimResponse answers[] = {
      Endless(201, R"({"device_id":"dev-5","agent_token":"tok-5"})", ' '),
      SimResponse::Json(201, "{\"device_id\":\"dev-5\",\"note\":\"caf\xE9\",\"agent_token\":\"tok-5\"}"),
      SimResponse::Json(201, R"({"device_id":"dev-5","note":"\udc00","agent_token":"tok-5"})"),
  };
  for (const auto& answer : answers) {
    sim_.Reset();
    sim_.On("POST", ".*/claims/complete", [&](const RecordedRequest&) { return answer; });
    // The 60-second time-out lies far past the endless answer's reading. It passes only because
    // the reader stops as soon as the object closes.
    auto st = Run(Client(base::RedirectPolicy::kNone, 60s));
    ASSERT_TRUE(st.ok()) << base::Text(st.error());
    EXPECT_EQ(st->AgentToken, "tok-5");
    EXPECT_EQ(*base::ReadFile(state_), R"({"device_id":"dev-5","agent_token":"tok-5"})");
  }
}

// The token's string is opened and never closed, so the value never ends. Reading must stop at the
// size bound rather than at the time-out.
TEST_F(ClaimTest, EndlessAnswerIsCutByItsBoundNotTheTimeout) {
  sim_.On("POST", ".*/claims/complete",
          [](const RecordedRequest&) { return Endless(201, R"({"device_id":"dev-6","agent_token":")", 'x'); });
  // A time-out far beyond the bound's reading, however slow the machine.
  auto st = Run(Client(base::RedirectPolicy::kNone, 60s));
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(base::Is(st.error(), base::ErrHttpTimeout)) << base::Text(st.error());
  // The error text must not echo any of the body's bytes.
  EXPECT_EQ(base::Text(st.error()).find("xxx"), std::string::npos) << base::Text(st.error());
  EXPECT_FALSE(std::filesystem::exists(state_));
}

// A one-second time-out. The 20-second ceiling leaves room for a slow machine while still catching
// a time-out that never fires.
TEST_F(ClaimTest, TimeoutHoldsWhateverTheBodyDoes) {
  // White space before any value, one byte at a time: only the time-out ends it.
  sim_.On("POST", ".*/claims/complete", [](const RecordedRequest&) {
    SimResponse r = SimResponse::Status(201);
    r.stream = [](const testing_support::StreamWrite& write) {
      while (write(" ", 1)) std::this_thread::sleep_for(5ms);
      return false;
    };
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = Run(Client(base::RedirectPolicy::kNone, 1s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrHttpTimeout)) << base::Text(st.error());
  EXPECT_LT(took, 20s);  // the body alone would never end
}

}  // namespace
}  // namespace agent
