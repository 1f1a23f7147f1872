#pragma once
// Signed configurations and execution leases as the service makes them, for
// scripting the simulator's configuration and installation answers.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "testing/service_sim.h"

namespace testing_support {

// An Ed25519 key pair of its own (the simulator has one too); plays the
// service's key or "another key" in tests.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;
  std::string PublicKeyBase64() const;
  std::string Sign(const std::string& message) const;  // raw 64-byte signature

 private:
  void* key_;
};

// Raw 64-byte Ed25519 signature of a message.
using Signer = std::function<std::string(const std::string& message)>;
Signer SignerOf(const ServiceSim& sim);  // the sim must outlive the signer
Signer SignerOf(const TestSigningKey& key);

// RFC 3339 in UTC of now + d (negative d: in the past).
std::string ExpiresIn(std::chrono::seconds d);

// A plan bound to device_id and expiring at expires_at, with `extra`'s
// members added (an object).
base::json::Value MakePlan(const std::string& device_id, const std::string& expires_at,
                           const base::json::Value& extra = base::json::Value::object());
// SHA-256 (lowercase hex) of the plan's canonical encoding.
std::string PlanHash(const base::json::Value& plan);

struct SignOptions {
  std::string installation_state;            // omitted when empty
  std::optional<std::string> lease_expires;  // adds an execution lease
  // Overrides for making bad answers; the signature is made over the
  // overridden hash text.
  std::optional<std::string> plan_hash;
  std::optional<std::string> device_id;  // the record's, not the plan's
};

// The configuration record {installation_state, device_id, plan, plan_hash,
// signature, execution_lease} for the plan: the hash computed, signed by
// signer, and the lease (when asked) signed by signer over its text.
base::json::Value SignConfiguration(const Signer& signer, const std::string& device_id,
                                    const base::json::Value& plan, const SignOptions& options = {});

// The lease's signed text.
std::string LeaseText(const std::string& device_id, const std::string& plan_hash, const std::string& expires_at);

// Path regex of a device-agent API call on the sim: /device-agent/v1/devices/{id}{leaf}.
std::string DevicePathRegex(const std::string& device_id, const std::string& leaf);

// Answers GET configuration (or installation) for device_id with 200 and
// the record that make() returns at the time of each request.
void ServeConfiguration(ServiceSim& sim, const std::string& device_id, std::function<base::json::Value()> make);
void ServeInstallation(ServiceSim& sim, const std::string& device_id, std::function<base::json::Value()> make);

}  // namespace testing_support
