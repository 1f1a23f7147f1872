// The device-API calls around the signed configuration.
#include <chrono>

#include "agent/api.h"
#include "agent/configuration.h"

namespace agent {
namespace {

using base::json::Value;

// Both installation calls run on a copy of the caller's client with this timeout, while
// FetchConfiguration keeps the caller's own client and timeout.
constexpr auto kInstallationTimeout = std::chrono::seconds(20);

}  // namespace

base::Result<Configuration> FetchConfiguration(const base::ContextPtr& ctx, const DeviceClient& device,
                                               const std::string& public_key) {
  // No size limit of its own: DeviceCall bounds it.
  auto resp = DeviceCall(ctx, device.client, "GET", device.URL("/configuration"), device.agent_token, std::nullopt,
                         200, 0);
  if (!resp) return resp.error();
  // Only 200 carries a configuration; any other status fails with the status line in the message.
  if (resp->head.status != 200) return base::NewError("configuration returned " + resp->head.Line());
  // Decoding errors pass through with their own text here, whereas FetchInstallation replaces them
  // with a fixed message.
  auto c = DecodeConfigurationValue(std::move(*resp->value));
  if (!c) return c.error();
  // The decoded answer is checked against the current clock, and the first failed check is
  // returned instead of the configuration.
  if (auto err = ValidateConfiguration(device.device_id, public_key, std::chrono::system_clock::now(), *c)) {
    return err;
  }
  return c;
}

base::Result<std::optional<Configuration>> FetchInstallation(const base::ContextPtr& ctx,
                                                             const DeviceClient& device,
                                                             const std::string& public_key) {
  auto resp = DeviceCall(ctx, device.client.Copy(kInstallationTimeout), "GET", device.URL("/installation"),
                         device.agent_token, std::nullopt, 200, kInstallationAnswerLimit);
  if (!resp) return resp.error();
  // 204 and 404 both mean nothing is pending, so they give an empty optional rather than an error.
  if (resp->head.status == 204 || resp->head.status == 404) return std::optional<Configuration>();
  // Other statuses here, and any decoding failure below, become fixed messages that do not keep
  // the underlying cause.
  if (resp->head.status != 200) return base::NewError("installation authority unavailable");
  auto c = DecodeConfigurationValue(std::move(*resp->value));
  if (!c) return base::NewError("invalid installation plan");
  if (auto err = ValidateConfiguration(device.device_id, public_key, std::chrono::system_clock::now(), *c)) {
    return err;
  }
  return std::optional<Configuration>(std::move(*c));
}

base::Error ReportInstallation(const base::ContextPtr& ctx, const DeviceClient& device, const std::string& plan_hash,
                               const std::string& phase, const std::string& model_digest) {
  // The body is a JSON object of the three strings as given; none of them is checked here.
  Value record = Value::object();
  record["model_digest"] = model_digest;
  record["phase"] = phase;
  record["plan_hash"] = plan_hash;
  auto body = base::json::Write(record);
  if (!body) return body.error();
  // The answer is not read.
  auto resp = DeviceCall(ctx, device.client.Copy(kInstallationTimeout), "POST", device.URL("/installation"),
                         device.agent_token, *body, 0, 0);
  if (!resp) return resp.error();
  // Any status other than 200 is reported as the approval having changed, whatever the actual
  // status was.
  if (resp->head.status != 200) return base::NewError("installation approval changed");
  return nullptr;
}

}  // namespace agent
