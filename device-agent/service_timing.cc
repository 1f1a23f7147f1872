/*
 * Builds the service's timings from the defaults; in builds with test hooks, environment variables
 * can shrink every interval and set the qualification limit.
 */
#include "device-agent/service_timing.h"

#include <cstdlib>
#include <string>

#include "base/flags.h"

namespace deviceagent {

serviceTimings serviceTimings::Scaled(double factor) const {
  auto scale = [factor](std::chrono::nanoseconds d) {
    // Multiplies in double and truncates toward zero, e.g. 300 s at 0.02 gives 6 s.
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
  };
  // Starting from a copy keeps fields that are not rescaled, such as QualificationLimit,
  // unchanged.
  serviceTimings t = *this;
  t.PassWait = scale(PassWait);
  t.Schedule = {scale(Schedule.HeartbeatInterval), scale(Schedule.PollInterval), scale(Schedule.MaxIdlePoll)};
  t.PollRearm = scale(PollRearm);
  t.ReportInterval = scale(ReportInterval);
  t.ServingReset = scale(ServingReset);
  return t;
}

serviceTimings ServiceTimings() {
  serviceTimings t;
#ifdef OLVENRAY_TEST_HOOKS
  if (const char* v = std::getenv(kServiceTimeScaleVariable); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const double factor = std::strtod(v, &end);
    // The whole string must parse and lie in (0, 1], so timings can only shrink; "2" or "0.5x"
    // leave the defaults.
    if (end != v && *end == '\0' && factor > 0 && factor <= 1) t = t.Scaled(factor);
  }
  if (const char* v = std::getenv(kQualificationLimitVariable); v != nullptr && *v != '\0') {
    auto limit = base::ParseDuration(v);
    if (limit.ok() && limit->count() > 0) t.QualificationLimit = *limit;
  }
#endif
  return t;
}

}  // namespace deviceagent
