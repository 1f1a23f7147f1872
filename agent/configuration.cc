/*
 * Decodes a signed configuration from JSON and checks it before use. Decoding reads the required
 * strings, the optional plan object, whose numbers are normalized to their wire form, and the
 * optional execution lease. ValidateConfiguration then checks, in order: the device binding, the
 * Ed25519 signature over the plan hash, the plan's own device and expiry, then either the lease or
 * the plan expiry, and finally that the SHA-256 of the canonical plan equals the signed hash.
 */
#include "agent/configuration.h"

#include <cmath>

#include "base/crypto.h"

namespace agent {
namespace {

using base::json::Value;

// Deeper values are refused while decoding, so that no recursive walk over a
// hostile plan can exhaust the stack.
constexpr int kMaxDepth = 10000;

// Every decode failure carries this prefix.
base::Error DecodeError(const std::string& what) { return base::NewError("cannot decode configuration: " + what); }

// Names JSON kinds for error messages; every numeric kind reports number.
const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

// The message names the kind actually found, for example cannot read number as string "device_id".
base::Error StringField(const Value& obj, const char* key, std::string& out) {
  if (!base::json::GetString(obj, key, out)) {
    return DecodeError(std::string("cannot read ") + TypeName(obj[key]) + " as string " + base::Quote(key));
  }
  return nullptr;
}

// Plan numbers are doubles on the wire. nlohmann keeps integral text as
// integers: those beyond 2^53 are rounded to the nearest double as the
// service does, and "-0" (parsed as integer zero) becomes the double -0.
base::Error NormalizeNumbers(Value& v, int depth) {
  // Depth starts at 1 for the plan object itself.
  if (depth > kMaxDepth) return DecodeError("exceeded max depth");
  constexpr double kExact = 9007199254740992.0;  // 2^53
  switch (v.type()) {
    // Integers whose magnitude exceeds 2^53 become the nearest double; smaller ones keep their
    // integer form.
    case Value::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      if (i == 0) v = -0.0;
      else if (std::fabs(static_cast<double>(i)) > kExact) v = static_cast<double>(i);
      return nullptr;
    }
    case Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (static_cast<double>(u) > kExact) v = static_cast<double>(u);
      return nullptr;
    }
    case Value::value_t::number_float:
      // Infinite and NaN doubles are rejected.
      if (!std::isfinite(v.get<double>())) return DecodeError("number out of range");
      return nullptr;
    case Value::value_t::array:
    case Value::value_t::object:
      // Recurses into every element or member, one level deeper, and stops at the first error.
      for (auto& e : v) {
        if (auto err = NormalizeNumbers(e, depth + 1)) return err;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

// The result of ParsePrefix, success or error, goes straight to DecodeConfigurationValue.
base::Result<Configuration> DecodeConfiguration(std::string_view text) {
  return DecodeConfigurationValue(base::json::ParsePrefix(text));
}

// A null document decodes to an empty Configuration; any other non-object fails. A plan or lease
// that is absent or null stays unset, and the four string fields go through StringField.
base::Result<Configuration> DecodeConfigurationValue(base::Result<base::json::Value> parsed) {
  if (!parsed) return parsed.error();
  Value& v = *parsed;
  Configuration c;
  if (v.is_null()) return c;
  if (!v.is_object()) return DecodeError(std::string("cannot read ") + TypeName(v) + " as configuration");
  if (auto err = StringField(v, "installation_state", c.InstallationState)) return err;
  if (auto err = StringField(v, "device_id", c.DeviceID)) return err;
  if (auto it = v.find("plan"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return DecodeError(std::string("cannot read ") + TypeName(*it) + " as object \"plan\"");
    // Numbers are normalized before the plan is stored, so the later hash covers the normalized
    // form.
    if (auto err = NormalizeNumbers(*it, 1)) return err;
    c.Plan = std::move(*it);
  }
  if (auto err = StringField(v, "plan_hash", c.PlanHash)) return err;
  if (auto err = StringField(v, "signature", c.Signature)) return err;
  if (auto it = v.find("execution_lease"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) {
      return DecodeError(std::string("cannot read ") + TypeName(*it) + " as object \"execution_lease\"");
    }
    ExecutionLease lease;
    if (auto err = StringField(*it, "expires_at", lease.ExpiresAt)) return err;
    if (auto err = StringField(*it, "signature", lease.Signature)) return err;
    c.Lease = std::move(lease);
  }
  return c;
}

// Hex SHA-256 of the canonical plan text, which ValidateConfiguration compares with the signed
// PlanHash.
base::Result<std::string> CanonicalPlanHash(const Value& plan) {
  auto text = base::json::Canonical(plan);
  if (!text) return base::WrapPrefix("cannot encode plan", text.error());
  return base::Sha256Hex(*text);
}

// Builds the signed lease text: the prefix, then the device id, plan hash and expiry, separated by
// newlines.
std::string ExecutionLeaseText(std::string_view device_id, std::string_view plan_hash, std::string_view expires_at) {
  std::string text(kExecutionLeasePrefix);
  text.append(device_id);
  text += '\n';
  text.append(plan_hash);
  text += '\n';
  text.append(expires_at);
  return text;
}

// Tries RFC 3339 first, then date-time text with a T separator, then with a space separator.
base::Result<base::Timestamp> parseConfigurationExpiry(std::string_view text) {
  if (auto t = base::ParseRFC3339(text)) return *t;
  if (auto t = base::ParseDateTimeUTC(text, 'T')) return *t;
  if (auto t = base::ParseDateTimeUTC(text, ' ')) return *t;
  return base::NewError("unsupported expiry format");
}

// Lease expiry must be strict RFC 3339, later than now, and no more than kExecutionLeaseBound
// ahead. The signature must cover the device id, plan hash and expiry. A missing lease is checked
// as an empty one and therefore fails.
base::Error validateLease(std::string_view public_key, base::SysTime now, const Configuration& c) {
  const ExecutionLease empty;
  const ExecutionLease& lease = c.Lease ? *c.Lease : empty;
  auto expires = base::ParseRFC3339(lease.ExpiresAt);
  const auto at = base::Timestamp::Of(now);
  if (!expires || *expires <= at || *expires > at.Plus(kExecutionLeaseBound)) {
    return base::NewError("execution lease is expired or outside its bound");
  }
  auto sig = base::Base64Decode(lease.Signature);
  if (!sig || !base::Ed25519Verify(public_key, ExecutionLeaseText(c.DeviceID, c.PlanHash, lease.ExpiresAt), *sig)) {
    return base::NewError("execution lease signature is invalid");
  }
  return nullptr;
}

base::Error ValidateConfiguration(const std::string& device_id, const std::string& public_key, base::SysTime now,
                                  const Configuration& c) {
  if (c.DeviceID != device_id || c.PlanHash.empty() || c.Signature.empty()) {
    return base::NewError("configuration device binding is invalid");
  }
  auto key = base::Base64Decode(public_key);
  // Ed25519 public keys are 32 bytes.
  if (!key || key->size() != 32) return base::NewError("configuration public key is invalid");
  auto sig = base::Base64Decode(c.Signature);
  if (!sig || !base::Ed25519Verify(*key, c.PlanHash, *sig)) {
    return base::NewError("configuration signature is invalid");
  }
  std::string plan_device, plan_expiry;
  // The plan must be an object naming the same device_id and a non-empty expires_at string.
  bool bound = c.Plan.is_object();
  if (bound) {
    auto d = c.Plan.find("device_id");
    auto e = c.Plan.find("expires_at");
    bound = d != c.Plan.end() && d->is_string() && d->get_ref<const std::string&>() == device_id &&
            e != c.Plan.end() && e->is_string() && !e->get_ref<const std::string&>().empty();
    if (bound) plan_expiry = e->get<std::string>();
  }
  if (!bound) return base::NewError("configuration plan binding is invalid");
  auto expiry = parseConfigurationExpiry(plan_expiry);
  if (!expiry) return base::NewError("configuration expiry is invalid");
  // With a lease, the lease's expiry governs and the plan's expiry only has to parse; without a
  // lease, the plan expiry must still lie ahead.
  if (c.Lease) {
    if (auto err = validateLease(*key, now, c)) return err;
  } else if (!(*expiry > base::Timestamp::Of(now))) {
    return base::NewError("configuration has expired");
  }
  // Recomputing the hash ties the plan content to the signed PlanHash; a mismatch means the plan
  // is not the one that was signed.
  auto hash = CanonicalPlanHash(c.Plan);
  if (!hash) return base::NewError("configuration plan is invalid");
  if (*hash != c.PlanHash) return base::NewError("configuration plan hash is invalid");
  return nullptr;
}

}  // namespace agent
