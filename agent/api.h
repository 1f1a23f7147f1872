#pragma once
// The device agent's client of the service's device-agent API: shared
// conventions, the device state, presence and heartbeats.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "product/product.h"

namespace agent {

// The device agent's version, sent in presence calls and heartbeats.
inline constexpr const char* Version = product::kVersion;
// Presence answered 401 or 403; recognised by identity.
extern const base::Error ErrDeviceInactive;  // "device access is no longer active"

// The device identity kept in state.json.
struct State {
  std::string DeviceID;    // "device_id"
  std::string AgentToken;  // "agent_token"
};

// Device ids go unescaped into every bearer-token path, so only
// ^[A-Za-z0-9_-]{1,128}$ is accepted from a claim answer or the state file.
bool ValidDeviceID(std::string_view id);

// Reads and decodes state.json (exactly one JSON value); an empty field is
// "device agent state is incomplete".
base::Result<State> LoadState(const std::string& path);
// Writes {"device_id","agent_token"} compactly: a new 0600 file in the same
// 0700 directory, fsync, rename.
base::Error saveState(const std::string& path, const State& state);

// Removes exactly one trailing "/".
std::string TrimBaseURL(std::string_view base);
// {trimmed base}/devices/{id}{leaf}
std::string DeviceURL(std::string_view base, std::string_view device_id, std::string_view leaf);

// What every call of one device to the device-agent API needs: the caller's
// client, the API base URL and the device's credentials.
struct DeviceClient {
  base::HttpClient client;
  std::string base_url;
  std::string device_id;
  std::string agent_token;

  // {trimmed base}/devices/{id}{leaf}
  std::string URL(std::string_view leaf) const { return DeviceURL(base_url, device_id, leaf); }
  // The same device on a client copy: own time-out, never follows redirects.
  DeviceClient Copy(std::chrono::milliseconds timeout) const {
    return {client.Copy(timeout), base_url, device_id, agent_token};
  }
};

// One device-API call under ctx on `client` (the caller's client or a copy
// made with client.Copy(timeout)); a call that must not end with its
// caller's context gets base::Context::WithoutCancel(ctx). Sets
// "Authorization: Bearer <token>" when token is non-empty and
// "Content-Type: application/json" when body is given. The answer with
// status `read_status` is read as its first JSON value through at most
// `limit` bytes (0: base::kJSONAnswerBound); no other answer's body is read
// (read_status 0: none is).
base::Result<base::JSONResponse> DeviceCall(const base::ContextPtr& ctx, const base::HttpClient& client,
                                            const std::string& method, const std::string& url,
                                            const std::string& token, const std::optional<std::string>& body,
                                            int read_status, size_t limit);
// The same call made on client as given: it follows redirects when client
// does, the "Authorization" header going along only to the first host and
// its subdomains. For APIs whose calls may follow them (the legacy relay's).
base::Result<base::JSONResponse> DeviceCallFollowingRedirects(const base::ContextPtr& ctx,
                                                              const base::HttpClient& client,
                                                              const std::string& method, const std::string& url,
                                                              const std::string& token,
                                                              const std::optional<std::string>& body,
                                                              int read_status, size_t limit);

// Heartbeat wire record, keys in field order.
struct Heartbeat {
  bool ConnectorOK = false;
  bool RuntimeOK = false;
  bool ModelReady = false;
  std::string ActualModelDigest;  // omitted when empty
  int64_t ActiveRequests = 0;
  int64_t QueueDepth = 0;
  int64_t MemoryUsed = 0;  // omitted when 0
  std::string AgentVersion;
};
base::Result<std::string> EncodeHeartbeat(const Heartbeat& hb);

// Returns the configuration verification key exactly as received.
base::Result<std::string> Presence(const base::ContextPtr& ctx, const DeviceClient& device);
base::Error SendHeartbeat(const base::ContextPtr& ctx, const DeviceClient& device, const Heartbeat& heartbeat);

}  // namespace agent
