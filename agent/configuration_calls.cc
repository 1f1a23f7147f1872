// The device-API calls around the signed configuration.
#include <chrono>

#include "agent/api.h"
#include "agent/configuration.h"

namespace agent {
namespace {

using base::json::Value;

std::string StatusLineOf(const base::HttpResponse& r) {
  return r.status_line.empty() ? base::StatusLine(r.status) : r.status_line;
}

}  // namespace

base::Result<Configuration> FetchConfiguration(const base::HttpClient& client, const std::string& base_url,
                                               const std::string& device_id, const std::string& agent_token,
                                               const std::string& public_key) {
  // No size limit of its own: DeviceCall bounds it.
  auto resp = DeviceCall(client, nullptr, "GET", DeviceURL(base_url, device_id, "/configuration"), agent_token,
                         std::nullopt, 200, 0);
  if (!resp) return resp.error();
  if (resp->head.status != 200) return base::NewError("configuration returned " + StatusLineOf(resp->head));
  auto c = DecodeConfigurationValue(std::move(*resp->value));
  if (!c) return c.error();
  if (auto err = ValidateConfiguration(device_id, public_key, std::chrono::system_clock::now(), *c)) return err;
  return c;
}

base::Result<std::optional<Configuration>> FetchInstallation(const base::HttpClient& client,
                                                             const std::string& base_url,
                                                             const std::string& device_id,
                                                             const std::string& agent_token,
                                                             const std::string& public_key) {
  auto copy = client.Copy(std::chrono::seconds(20));
  auto resp = DeviceCall(copy, nullptr, "GET", DeviceURL(base_url, device_id, "/installation"), agent_token,
                         std::nullopt, 200, kInstallationAnswerLimit);
  if (!resp) return resp.error();
  if (resp->head.status == 204 || resp->head.status == 404) return std::optional<Configuration>();
  if (resp->head.status != 200) return base::NewError("installation authority unavailable");
  auto c = DecodeConfigurationValue(std::move(*resp->value));
  if (!c) return base::NewError("invalid installation plan");
  if (auto err = ValidateConfiguration(device_id, public_key, std::chrono::system_clock::now(), *c)) return err;
  return std::optional<Configuration>(std::move(*c));
}

base::Error ReportInstallation(const base::HttpClient& client, const std::string& base_url,
                               const std::string& device_id, const std::string& agent_token,
                               const std::string& plan_hash, const std::string& phase,
                               const std::string& model_digest) {
  Value body = Value::object();
  body["model_digest"] = model_digest;
  body["phase"] = phase;
  body["plan_hash"] = plan_hash;
  auto copy = client.Copy(std::chrono::seconds(20));
  // The answer is not read.
  auto resp = DeviceCall(copy, nullptr, "POST", DeviceURL(base_url, device_id, "/installation"), agent_token,
                         base::json::Write(body), 0, 0);
  if (!resp) return resp.error();
  if (resp->head.status != 200) return base::NewError("installation approval changed");
  return nullptr;
}

}  // namespace agent
