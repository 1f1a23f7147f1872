// The parts of the signed-configuration helpers that need the simulator.
#include "testing/signed_config.h"

namespace testing_support {

Signer SignerOf(const ServiceSim& sim) {
  // The lambda signs with the sim's own per-sim key and holds a reference to the sim.
  return [&sim](const std::string& m) { return sim.Sign(m); };
}

std::string DevicePathRegex(const std::string& device_id, const std::string& leaf) {
  std::string escaped;
  for (char ch : device_id) {
    // Regex metacharacters are escaped so the id matches literally: "dev.1" becomes "dev\.1",
    // which no longer matches "devx1". The leaf is appended unescaped, as a pattern.
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) escaped += '\\';
    escaped += ch;
  }
  return "/device-agent/v1/devices/" + escaped + leaf;
}

namespace {
void Serve(ServiceSim& sim, const std::string& device_id, const std::string& leaf,
           std::function<base::json::Value()> make) {
  // make runs again for each request, so records can depend on when the request arrives. A later
  // Serve call for the same device and leaf wins over an earlier one.
  sim.On("GET", DevicePathRegex(device_id, leaf), [make = std::move(make)](const RecordedRequest&) {
    return SimResponse::Json(200, base::json::Write(make()).value());
  });
}
}  // namespace

void ServeConfiguration(ServiceSim& sim, const std::string& device_id, std::function<base::json::Value()> make) {
  Serve(sim, device_id, "/configuration", std::move(make));
}

void ServeInstallation(ServiceSim& sim, const std::string& device_id, std::function<base::json::Value()> make) {
  Serve(sim, device_id, "/installation", std::move(make));
}

}  // namespace testing_support
