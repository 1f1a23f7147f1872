#include "setup-app/core/device_state.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "product/product.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/uuid.h"

namespace setupapp {

namespace {
// The record is two short strings; anything near this size is not one.
constexpr size_t kStateLimit = 64 * 1024;
}  // namespace

const base::Error ErrAgentStateIncomplete = base::NewError("device state is incomplete");

base::Result<std::string> agentStatePath() {
  return product::DefaultStatePath();
}

std::string agentStatusPath(const std::string& statePath) { return product::StatusPath(statePath); }

bool agentStateExists(const std::string& statePath) {
  struct stat st;
  return stat(statePath.c_str(), &st) == 0;
}

base::Result<AgentState> loadAgentState(const std::string& statePath) {
  // A save cut short may have left the token in a stray copy.
  base::RemoveAtomicWriteLeftovers(statePath);
  // The agent replaces the file by rename: anything else in its place (a
  // FIFO, a link, a huge file) is refused without being waited on.
  auto text = base::ReadRegularFile(statePath, kStateLimit + 1, /*follow_links=*/false);
  if (!text.ok()) return base::WrapPrefix("could not read device state", text.error());
  if (text->size() > kStateLimit) return base::NewError("device state is too large");
  auto value = base::json::ParseExact(*text);
  if (!value.ok()) return base::WrapPrefix("could not read device state", value.error());
  if (!value->is_object()) return base::Wrap("device state is not a JSON object", ErrAgentStateIncomplete);
  AgentState s;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) {
      return base::Wrap("device state holds a value that is not a string", ErrAgentStateIncomplete);
    }
  }
  base::json::GetString(*value, "device_id", s.deviceID);
  base::json::GetString(*value, "agent_token", s.agentToken);
  if (s.deviceID.empty() || s.agentToken.empty()) return ErrAgentStateIncomplete;
  return s;
}

AgentState connectedDevice(const std::string& statePath) {
  auto state = loadAgentState(statePath);
  if (!state.ok()) {
    if (base::Is(state.error(), ErrAgentStateIncomplete)) throw ClaudeSetupFailure("Connect this Mac to Olvenray first.");
    throw PlatformFailure(state.error());
  }
  if (!isUUID(state->deviceID)) throw ClaudeSetupFailure("Connect this Mac to Olvenray first.");
  return std::move(*state);
}

}  // namespace setupapp
