#pragma once
// The device agent's files that the setup app reads (never writes): the
// device state "state.json" in the per-user directory, and the path of its
// status record beside it.
#include <string>

#include "base/error.h"

namespace setupapp {

struct AgentState {
  std::string deviceID;
  std::string agentToken;
};

// $HOME/Library/Application Support/olvenray-device-agent/state.json
base::Result<std::string> agentStatePath();
// The status record beside the state file.
std::string agentStatusPath(const std::string& statePath);
// Whether anything exists at the path (the file is not read).
bool agentStateExists(const std::string& statePath);
// Reads the state file: one JSON object whose values are all strings, with
// a non-empty "device_id" and "agent_token". A file that reads as JSON but
// is no such record fails with an error that Is ErrAgentStateIncomplete;
// one that cannot be read or is no JSON, with the platform's error.
base::Result<AgentState> loadAgentState(const std::string& statePath);
extern const base::Error ErrAgentStateIncomplete;

// The device a connection flow starts from: the state file's record with a
// UUID device id. Throws ClaudeSetupFailure ("Connect this Mac to Olvenray
// first.") for any other record, PlatformFailure for a file unreadable or
// not JSON.
AgentState connectedDevice(const std::string& statePath);

}  // namespace setupapp
