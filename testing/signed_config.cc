/*
 * Makes Ed25519 keys with OpenSSL and builds configuration records signed the way the service
 * signs them. SignConfiguration hashes the plan's canonical JSON with PlanHash and signs that hex
 * text through a Signer. When a lease is asked for, it also signs LeaseText over the record's
 * device id, the same hash and the expiry. SignOptions overrides change the hash or device id
 * before either signature is made, so the signatures cover the overridden values. MakePlan and
 * ExpiresIn supply the plan and the timestamps.
 */
#include "testing/signed_config.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/crypto.h"
#include "base/time.h"

namespace testing_support {

TestSigningKey::TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  // Throwing here means no object exists with a null key, so the other methods never see one.
  if (!key_) throw std::runtime_error("ed25519 key generation failed");
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestSigningKey::PublicKeyBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // An Ed25519 public key is exactly 32 raw bytes; any other length throws rather than encoding a
  // wrong key.
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len) != 1 || len != 32) {
    throw std::runtime_error("ed25519 public key unavailable");
  }
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string TestSigningKey::Sign(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 signs in one shot: the init call takes no digest, and EVP_DigestSign signs the whole
  // message at once.
  bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || len != 64) throw std::runtime_error("ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

Signer SignerOf(const TestSigningKey& key) {
  // The lambda holds a reference to key, so the key must outlive the returned Signer.
  return [&key](const std::string& m) { return key.Sign(m); };
}

std::string ExpiresIn(std::chrono::seconds d) { return base::FormatRFC3339(std::chrono::system_clock::now() + d); }

base::json::Value MakePlan(const std::string& device_id, const std::string& expires_at,
                           const base::json::Value& extra) {
  base::json::Value plan = base::json::Value::object();
  plan["device_id"] = device_id;
  plan["expires_at"] = expires_at;
  // Members of extra are assigned last, so extra {"device_id":"x"} replaces the device_id
  // argument.
  for (auto it = extra.begin(); it != extra.end(); ++it) plan[it.key()] = it.value();
  return plan;
}

std::string PlanHash(const base::json::Value& plan) { return base::Sha256Hex(base::json::Canonical(plan).value()); }

std::string LeaseText(const std::string& device_id, const std::string& plan_hash, const std::string& expires_at) {
  // For device "d1", hash "ab" and expiry "T" the text is "olvenray-execution-v1\nd1\nab\nT", with
  // no trailing newline.
  return "olvenray-execution-v1\n" + device_id + "\n" + plan_hash + "\n" + expires_at;
}

base::json::Value SignConfiguration(const Signer& signer, const std::string& device_id,
                                    const base::json::Value& plan, const SignOptions& options) {
  // An overridden hash is both stored and signed, so the signature stays valid while the hash no
  // longer matches the plan.
  std::string hash = options.plan_hash ? *options.plan_hash : PlanHash(plan);
  std::string record_device = options.device_id ? *options.device_id : device_id;
  base::json::Value c = base::json::Value::object();
  if (!options.installation_state.empty()) c["installation_state"] = options.installation_state;
  c["device_id"] = record_device;
  c["plan"] = plan;
  c["plan_hash"] = hash;
  // The signature covers the hash's hex text, not the plan bytes.
  c["signature"] = base::Base64Encode(signer(hash));
  if (options.lease_expires) {
    base::json::Value lease = base::json::Value::object();
    lease["expires_at"] = *options.lease_expires;
    lease["signature"] = base::Base64Encode(signer(LeaseText(record_device, hash, *options.lease_expires)));
    c["execution_lease"] = lease;
  }
  return c;
}

}  // namespace testing_support
