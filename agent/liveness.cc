/*
 * Announces the agent to the device API and sends its heartbeats. Presence posts the agent
 * version, expects 202, and returns the configuration public key still in base64 after checking
 * that it decodes to exactly 32 bytes. SendHeartbeat posts an encoded heartbeat and checks only
 * the status.
 */
#include "agent/api.h"
#include "base/crypto.h"

namespace agent {
namespace {

// Size bound handed to DeviceCall for the presence answer.
constexpr size_t kPresenceAnswerLimit = 4096;

}  // namespace

base::Result<std::string> Presence(const base::ContextPtr& ctx, const DeviceClient& device) {
  base::json::Value record = base::json::Value::object();
  record["agent_version"] = Version;
  auto body = base::json::Write(record);
  if (!body) return body.error();
  auto resp = DeviceCall(ctx, device.client, "POST", device.URL("/presence"), device.agent_token, *body, 202,
                         kPresenceAnswerLimit);
  if (!resp) {
    const base::Error& err = resp.error();
    // Transport and timeout failures collapse into one message; other errors pass through
    // unchanged.
    if (base::Is(err, base::ErrHttpTransport) || base::Is(err, base::ErrHttpTimeout)) {
      return base::NewError("presence service unavailable");
    }
    return err;
  }
  // These two statuses are tested before the 202 check, so they report ErrDeviceInactive rather
  // than a generic status error.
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
  // The text form is returned; the decode above only proves that it holds a 32-byte key.
  return key;
}

base::Error SendHeartbeat(const base::ContextPtr& ctx, const DeviceClient& device, const Heartbeat& heartbeat) {
  auto body = EncodeHeartbeat(heartbeat);
  if (!body) return body.error();
  // The answer body is never read.
  auto resp = DeviceCall(ctx, device.client, "POST", device.URL("/heartbeats"), device.agent_token, *body, 0, 0);
  if (!resp) return resp.error();
  if (resp->head.status != 202) return base::NewError("heartbeat returned " + resp->head.Line());
  return nullptr;
}

}  // namespace agent
