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

// ---- Cloud-VM plans ----------------------------------------------------------

// The machine a cloud contract is bound to, and its session.
struct CloudContractSpec {
  std::string agent_id = "agent-1";
  std::string target_ref = "ec2:i-0abc123def4567890";
  std::string account_id = "123456789012";
  std::string region = "eu-central-1";
  std::string plan_digest = std::string(64, 'b');
  std::string session_id = "session-1";
  int64_t generation = 1;
  std::string stop_at = ExpiresIn(std::chrono::minutes(30));
};

// A contract as the service writes one: {"session","claim_id","job_id",
// "plan_id","plan_digest","inputs"} with vLLM inputs (model "m-7b", a pinned
// revision, 8192 tokens, 0.9 of the GPU memory, no tool parser).
base::json::Value MakeCloudContract(const CloudContractSpec& spec = {});

struct CloudSignOptions {
  std::optional<std::string> contract_hash;  // the hash text sent (and signed)
  std::optional<std::string> signed_text;    // what is signed, when not the hash text
};

// The configuration answer {"contract","contract_hash","signature"} for the
// contract text, signed by signer over its SHA-256 hash text.
std::string SignCloudPlan(const Signer& signer, const std::string& contract_text, const CloudSignOptions& options = {});

}  // namespace testing_support
