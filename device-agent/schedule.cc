/*
 * Validates the serving loop's timing against fixed inclusive bounds and supplies the background
 * service's fixed schedule.
 */
#include "device-agent/schedule.h"

namespace deviceagent {

using std::chrono::seconds;

base::Error agentSchedule::validate() const {
  if (HeartbeatInterval < seconds(5) || HeartbeatInterval > seconds(25)) {
    return base::NewError("heartbeat interval must be between 5s and 25s");
  }
  if (PollInterval < seconds(5) || PollInterval > seconds(60)) {
    return base::NewError("poll interval must be between 5s and 60s");
  }
  if (MaxIdlePoll < PollInterval || MaxIdlePoll > seconds(60)) {
    return base::NewError("maximum idle poll interval must be between the poll interval and 60s");
  }
  return nullptr;
}

// Heartbeat 20s, poll 10s and idle poll 60s all pass validate(); the idle poll sits at its
// inclusive upper bound.
agentSchedule ServiceSchedule() { return {seconds(20), seconds(10), seconds(60)}; }

}  // namespace deviceagent
