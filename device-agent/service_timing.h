#pragma once
// Every wait of the background service in one value: the fixed rhythm of
// the service, and in test builds the same rhythm shortened by one factor so
// that whole runs fit in a test or a demo.
#include <chrono>

#include "device-agent/schedule.h"

namespace deviceagent {

struct serviceTimings {
  // The pause that ends every pass of the supervisor.
  std::chrono::nanoseconds PassWait = std::chrono::seconds(20);
  // The serving loop's schedule (only HeartbeatInterval is read).
  agentSchedule Schedule = ServiceSchedule();
  // From the end of one poll to the next, and between looks at a runtime
  // that is not ready.
  std::chrono::nanoseconds PollRearm = std::chrono::seconds(5);
  // Capability reports of the supervisor, and capacity probes of the pool.
  std::chrono::nanoseconds ReportInterval = std::chrono::seconds(600);
  // Serving this long in one attempt gives a plan its attempts back.
  std::chrono::nanoseconds ServingReset = std::chrono::seconds(300);
  // How long a run on the loopback qualification target lasts.
  std::chrono::nanoseconds QualificationLimit = std::chrono::seconds(900);

  // Every duration of the service's rhythm times factor (above 0). The
  // qualification run's limit is not part of the rhythm and stays as it is:
  // shortened with the rest, a slow preparation would outlast it.
  serviceTimings Scaled(double factor) const;
};

#ifdef OLVENRAY_TEST_HOOKS
// Test builds: OLVENRAY_TEST_SERVICE_TIME_SCALE=<factor> (0 < factor <= 1)
// shortens every wait of "--device-service" by that factor, and
// OLVENRAY_TEST_QUALIFICATION_LIMIT=<duration> ("2s") sets the qualification
// run's limit on its own.
inline constexpr char kServiceTimeScaleVariable[] = "OLVENRAY_TEST_SERVICE_TIME_SCALE";
inline constexpr char kQualificationLimitVariable[] = "OLVENRAY_TEST_QUALIFICATION_LIMIT";
#endif

// The service's timings: fixed, or in test builds scaled as the variable asks.
serviceTimings ServiceTimings();

}  // namespace deviceagent
