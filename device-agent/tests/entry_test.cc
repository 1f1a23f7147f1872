/*
 * Checks the agent's schedule limits, that an empty log path leaves the default logger's sink
 * untouched, and the production service URL and HTTP client settings.
 */
#include "device-agent/schedule.h"

#include <gtest/gtest.h>

#include "base/service.h"
#include "device-agent/agent_log.h"
#include "device-agent/modes.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Limits are inclusive: heartbeat 5–25 s, poll 5–60 s, idle from the poll interval up to 60 s.
// They are checked in that order, with the first failure reported. The 5 s − 1 ms case shows
// durations are compared at full precision, not rounded to seconds.
TEST(AgentSchedule, Bounds) {
  const std::string hb = "heartbeat interval must be between 5s and 25s";
  const std::string poll = "poll interval must be between 5s and 60s";
  const std::string idle = "maximum idle poll interval must be between the poll interval and 60s";
  struct Case {
    std::chrono::nanoseconds hb, poll, idle;
    std::string want;  // "" accepted
  } cases[] = {
      {seconds(20), seconds(10), seconds(60), ""},
      {seconds(5), seconds(5), seconds(5), ""},
      {seconds(25), seconds(60), seconds(60), ""},
      {seconds(4), seconds(10), seconds(60), hb},
      {seconds(26), seconds(10), seconds(60), hb},
      {seconds(5) - milliseconds(1), seconds(10), seconds(60), hb},
      {seconds(4), seconds(1), seconds(0), hb},  // first failure wins
      {seconds(20), seconds(4), seconds(60), poll},
      {seconds(20), seconds(61), seconds(60), poll},
      {seconds(20), seconds(10), seconds(10), ""},
      {seconds(20), seconds(10), seconds(9), idle},
      {seconds(20), seconds(10), seconds(61), idle},
  };
  for (const auto& c : cases) {
    deviceagent::agentSchedule s{c.hb, c.poll, c.idle};
    // On failure the durations are printed as nanosecond counts.
    EXPECT_EQ(base::Text(s.validate()), c.want) << c.hb.count() << " " << c.poll.count() << " " << c.idle.count();
  }
  // The schedule the service uses must pass its own validation.
  EXPECT_EQ(deviceagent::ServiceSchedule().validate(), nullptr);
}

TEST(AgentLogging, EmptyPathChangesNothing) {
  auto before = base::Logger::Default().sink();
  auto w = deviceagent::configureAgentLogging("");
  ASSERT_TRUE(w.ok());
  // An empty path yields no writer, and the default logger's sink stays the same object.
  EXPECT_EQ(*w, nullptr);
  EXPECT_EQ(base::Logger::Default().sink(), before);
}

}  // namespace

namespace {

TEST(ServiceTarget, FixedURLAndClient) {
  EXPECT_EQ(deviceagent::productionDeviceAgentURL(), base::ServiceBaseURL() + "/device-agent/v1");
  EXPECT_EQ(deviceagent::productionDeviceAgentURL().rfind("https://", 0), 0u);
  base::HttpClient client = deviceagent::deviceServiceClient();
  EXPECT_EQ(client.options().timeout, std::chrono::seconds(25));
  // The client uses a 25 s timeout and follows no redirects.
  EXPECT_EQ(client.options().redirects, base::RedirectPolicy::kNone);
}

}  // namespace
