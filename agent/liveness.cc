#include "agent/api.h"
#include "base/crypto.h"

namespace agent {
namespace {

constexpr size_t kPresenceAnswerLimit = 4096;

std::string StatusLineOf(const base::HttpResponse& resp) {
  return resp.status_line.empty() ? base::StatusLine(resp.status) : resp.status_line;
}

}  // namespace

base::Result<std::string> Presence(const base::HttpClient& client, const std::string& base_url,
                                   const std::string& device_id, const std::string& agent_token) {
  base::json::Value body = base::json::Value::object();
  body["agent_version"] = Version;
  auto resp = DeviceCall(client, nullptr, "POST", DeviceURL(base_url, device_id, "/presence"), agent_token,
                         base::json::Write(body), 202, kPresenceAnswerLimit);
  if (!resp) {
    const base::Error& err = resp.error();
    if (base::Is(err, base::ErrHttpTransport) || base::Is(err, base::ErrHttpTimeout)) {
      return base::NewError("presence service unavailable");
    }
    return err;
  }
  if (resp->head.status == 401 || resp->head.status == 403) return ErrDeviceInactive;
  if (resp->head.status != 202) {
    return base::NewError("presence service returned " + std::to_string(resp->head.status));
  }

  const auto& doc = *resp->value;
  std::string key;
  if (!doc || !base::json::GetString(*doc, "configuration_public_key", key)) {
    return base::NewError("invalid presence response");
  }
  auto raw = base::Base64Decode(key);
  if (!raw || raw->size() != 32) return base::NewError("invalid verification key");
  return key;
}

base::Error SendHeartbeat(const base::HttpClient& client, const std::string& base_url, const std::string& device_id,
                          const std::string& agent_token, const Heartbeat& heartbeat) {
  // The answer body is never read.
  auto resp = DeviceCall(client, nullptr, "POST", DeviceURL(base_url, device_id, "/heartbeats"), agent_token,
                         EncodeHeartbeat(heartbeat), 0, 0);
  if (!resp) return resp.error();
  if (resp->head.status != 202) return base::NewError("heartbeat returned " + StatusLineOf(resp->head));
  return nullptr;
}

}  // namespace agent
