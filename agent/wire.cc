/*
 * Builds the per-device URLs the agent calls and encodes a Heartbeat as JSON text, in which the
 * model digest and memory fields are left out when empty or zero and every other field is always
 * written.
 */
#include "agent/api.h"

namespace agent {

const base::Error ErrDeviceInactive = base::NewError("device access is no longer active");

std::string TrimBaseURL(std::string_view base) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string DeviceURL(std::string_view base, std::string_view device_id, std::string_view leaf) {
  std::string url = TrimBaseURL(base);
  url += "/devices/";
  url += device_id;
  url += leaf;
  return url;
}

base::Result<std::string> EncodeHeartbeat(const Heartbeat& hb) {
  base::json::Value v = base::json::Value::object();
  v["connector_ok"] = hb.ConnectorOK;
  v["runtime_ok"] = hb.RuntimeOK;
  v["model_ready"] = hb.ModelReady;
  if (!hb.ActualModelDigest.empty()) v["actual_model_digest"] = hb.ActualModelDigest;
  v["active_requests"] = hb.ActiveRequests;
  v["queue_depth"] = hb.QueueDepth;
  if (hb.MemoryUsed != 0) v["memory_used"] = hb.MemoryUsed;
  v["agent_version"] = hb.AgentVersion;
  return base::json::Write(v);
}

}  // namespace agent
