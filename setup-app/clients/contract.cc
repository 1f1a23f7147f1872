/*
 * Validates a compatibility JSON object and fills a ClientContract from it, throwing
 * ClaudeSetupFailure at the first field that does not match. The constructor checks the version,
 * the client id, the model and two fixed policy strings first. It then reads the numeric limits
 * through Integral and checks the plan hash. Last, it compares the ordered check list with the
 * fixed list that ChecksOf gives for the version. Every mismatch of shape or value throws the same
 * message, except a check list that differs from the expected one.
 */
#include "setup-app/clients/contract.h"

#include <cmath>
#include <set>

#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

const char* const kUnsupported =
    "The client compatibility contract is missing or unsupported. Update the Device Agent and review the approved "
    "plan.";
const char* const kChecksDiffer =
    "The client compatibility checks do not match this Device Agent. Update the app and retry.";

// Returns the expected check names, in order, for a version. Any version other than 2 or 3 gets
// the v4 list; the constructor only calls this with 2, 3 or 4.
const std::vector<std::string>& ChecksOf(int64_t version) {
  static const std::vector<std::string> v2 = {"authentication", "coding",      "automatic_tools", "tool_result",
                                              "streaming",      "client_read", "client_workflow"};
  static const std::vector<std::string> v3 = {
      "authentication", "coding",      "automatic_tools",    "tool_result",       "streaming",
      "client_read",    "client_implemented", "client_tested", "client_compaction", "client_verified"};
  static const std::vector<std::string> v4 = {"authentication",     "coding",        "automatic_tools",
                                              "tool_result",        "streaming",     "client_read",
                                              "client_implemented", "client_tested", "client_verified"};
  return version == 2 ? v2 : version == 3 ? v3 : v4;
}

// The one throw point for every unsupported field, always with the same message and no failure
// code.
[[noreturn]] void Unsupported() { throw ClaudeSetupFailure(kUnsupported); }

// A JSON number (never true or false) whose value as a double is a whole
// number that fits 64 bits: 256.0 counts as 256.
std::optional<int64_t> Integral(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  // The bounds stay just inside the int64 range (about ±9.22e18), so the cast below cannot
  // overflow. NaN and infinities fail isfinite first, and 1e19 or 2.5 return nothing.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// A missing key or a non-string value compares unequal, so an absent required string fails the
// same way as a wrong one.
bool StringEquals(const base::json::Value& obj, const char* key, const std::string& want) {
  const std::string* text = base::json::StringMember(obj, key);
  return text != nullptr && *text == want;
}

}  // namespace

ClientContract::ClientContract(const std::optional<base::json::Value>& compatibility, const std::string& model,
                               const std::string& clientID) {
  if (!compatibility || !compatibility->is_object()) Unsupported();
  const base::json::Value& obj = *compatibility;

  auto v = obj.find("version");
  if (v == obj.end() || !v->is_number()) Unsupported();
  const double vd = v->get<double>();
  // The version is compared as a double: 3.0 passes and casts exactly, while 3.5 or the string "3"
  // are refused.
  if (vd != 2.0 && vd != 3.0 && vd != 4.0) Unsupported();
  version = static_cast<int64_t>(vd);

  // The caller's client id must be one of three known names and must also equal the object's own
  // client_id.
  if (clientID != "claude_code" && clientID != "pi" && clientID != "opencode") Unsupported();
  if (!StringEquals(obj, "client_id", clientID)) Unsupported();
  if (!StringEquals(obj, "model", model)) Unsupported();
  if (!StringEquals(obj, "budget_policy", "adapt")) Unsupported();
  if (!StringEquals(obj, "streaming_mode", "buffered")) Unsupported();

  auto ctx = Integral(obj, "context_limit");
  if (!ctx || *ctx < 256) Unsupported();
  auto out = Integral(obj, "output_limit");
  // The output limit is derived from the context limit. Below 16384 it must be a quarter, using
  // integer division: context 8000 needs 2000, and 1001 needs 250. From 16384 up it must be
  // exactly 4096.
  if (!out || *out != (*ctx < 16384 ? *ctx / 4 : 4096)) Unsupported();
  auto tmo = Integral(obj, "request_timeout_seconds");
  // The timeout must lie between 1 and 600 seconds inclusive.
  if (!tmo || *tmo < 1 || *tmo > 600) Unsupported();

  auto ph = obj.find("plan_hash");
  if (ph == obj.end() || !ph->is_string() || ph->get_ref<const std::string&>().empty()) Unsupported();

  auto rc = obj.find("required_checks");
  // An empty array is refused here rather than reported as a check mismatch.
  if (rc == obj.end() || !rc->is_array() || rc->empty()) Unsupported();
  std::vector<std::string> checks;
  std::set<std::string> seen;
  for (const auto& c : *rc) {
    if (!c.is_string()) Unsupported();
    // A repeated name throws the generic unsupported message before the list comparison is
    // reached.
    if (!seen.insert(c.get<std::string>()).second) Unsupported();
    checks.push_back(c.get<std::string>());
  }
  // Vector equality is order-sensitive, so the right names in another order also throw
  // kChecksDiffer, which asks for an app update.
  if (checks != ChecksOf(version)) throw ClaudeSetupFailure(kChecksDiffer);

  requiredChecks = std::move(checks);
  context = *ctx;
  output = *out;
  timeout = *tmo;
  plan = ph->get<std::string>();
}

}  // namespace setupapp
