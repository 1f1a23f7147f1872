/*
 * Checks how ClientContract's constructor judges the compatibility object the service sends: each
 * field's accepted and refused values, the integers it keeps, and one object fetched through
 * ClaudeTransport from the simulated service. Valid builds a version 4 object that passes, With
 * and Without change one key of it, and Outcome turns construction into the failure message or an
 * empty string.
 */
#include "setup-app/clients/contract.h"

#include <gtest/gtest.h>

#include "setup-app/core/failures.h"
#include "setup-app/core/transport.h"
#include "testing/client_credentials.h"

namespace setupapp {
namespace {

using base::json::Value;

// Expected for every malformed, missing or mismatched field in the table.
const std::string kUnsupported =
    "The client compatibility contract is missing or unsupported. Update the Device Agent and review the approved "
    "plan.";
// Expected only when required_checks is a well-formed list that differs from the version's own
// list.
const std::string kChecksDiffer =
    "The client compatibility checks do not match this Device Agent. Update the app and retry.";

// Each version's check list; an object is accepted only with its version's list in this exact
// order.
const Value kV2 = {"authentication", "coding", "automatic_tools", "tool_result", "streaming", "client_read",
                   "client_workflow"};
const Value kV3 = {"authentication", "coding",        "automatic_tools",   "tool_result",    "streaming",
                   "client_read",    "client_implemented", "client_tested", "client_compaction", "client_verified"};
const Value kV4 = {"authentication",     "coding",        "automatic_tools", "tool_result",    "streaming",
                   "client_read",        "client_implemented", "client_tested", "client_verified"};

// A version 4 object for claude_code and qwen-coder that every case starts from; its model must
// equal the one Outcome passes.
Value Valid() {
  return {{"version", 4},
          {"client_id", "claude_code"},
          {"model", "qwen-coder"},
          {"budget_policy", "adapt"},
          {"streaming_mode", "buffered"},
          {"context_limit", 65536},
          {"output_limit", 4096},
          {"request_timeout_seconds", 120},
          {"plan_hash", "ab12"},
          {"required_checks", kV4}};
}

Value With(const std::string& key, Value v) {
  Value c = Valid();
  c[key] = std::move(v);
  return c;
}
Value Without(const std::string& key) {
  Value c = Valid();
  c.erase(key);
  return c;
}

// What the constructor gives: "" for a contract, else the failure message.
std::string Outcome(const std::optional<Value>& object, const std::string& model = "qwen-coder",
                    const std::string& client = "claude_code") {
  try {
    ClientContract c(object, model, client);
    return "";
  } catch (const ClaudeSetupFailure& f) {
    // A contract failure never carries a code, only a message.
    EXPECT_FALSE(f.code.has_value()) << f.message;
    return f.message;
  }
}

TEST(ClientContract, AcceptsAndRefusesEachField) {
  // Versions 3 and 2 pass only with their own check lists; 2.0 counts as the integer 2.
  Value v3 = With("version", 3);
  v3["required_checks"] = kV3;
  Value v2 = With("version", 2.0);
  v2["required_checks"] = kV2;
  // The smallest accepted pair: context 256 with output 64.
  Value small = With("context_limit", 256);
  small["output_limit"] = 64;
  // In the accepted pairs below, output is context divided by four, rounded down: 1001 gives 250,
  // 16383 gives 4095; one more or one less (251, or 4095 for 16384) is refused, as are context
  // 255, 256.5, 1e300 and true.
  auto limits = [](Value ctx, Value out) {
    Value c = Valid();
    c["context_limit"] = std::move(ctx);
    c["output_limit"] = std::move(out);
    return c;
  };
  // A case names the object, the expected message (empty when accepted) and the client passed to
  // the constructor; the model is always qwen-coder.
  struct Case {
    std::string name;
    std::optional<Value> object;
    std::string want;  // "" accepted
    std::string client = "claude_code";
  } cases[] = {
      {"valid", Valid(), ""},
      {"version 3", v3, ""},
      {"version 2.0 reads as 2", v2, ""},
      {"extra keys ignored", With("extra", {{"x", 1}}), ""},
      {"pi", With("client_id", "pi"), "", "pi"},
      {"opencode", With("client_id", "opencode"), "", "opencode"},
      {"absent", std::nullopt, kUnsupported},
      {"null", Value(nullptr), kUnsupported},
      {"array", Value::array({Valid()}), kUnsupported},
      {"version 2.5", With("version", 2.5), kUnsupported},
      {"version string", With("version", "4"), kUnsupported},
      {"version true", With("version", true), kUnsupported},
      {"version 1", With("version", 1), kUnsupported},
      {"version 5", With("version", 5), kUnsupported},
      {"no version", Without("version"), kUnsupported},
      {"other client", With("client_id", "opencode"), kUnsupported, "pi"},
      {"client outside the three", With("client_id", "cursor"), kUnsupported, "cursor"},
      {"client id missing", Without("client_id"), kUnsupported},
      {"other model", With("model", "other"), kUnsupported},
      {"model not a string", With("model", 7), kUnsupported},
      {"budget strict", With("budget_policy", "strict"), kUnsupported},
      {"streaming live", With("streaming_mode", "stream"), kUnsupported},
      {"context 256, output 64", small, ""},
      {"context 255", limits(255, 63), kUnsupported},
      {"context 1001 needs 250", limits(1001, 250), ""},
      {"context 1001, output 251", limits(1001, 251), kUnsupported},
      {"context 16383 needs 4095", limits(16383, 4095), ""},
      {"context 16384 needs 4096", limits(16384, 4096), ""},
      {"context 16384, output 4095", limits(16384, 4095), kUnsupported},
      {"context 256.0 integral", limits(256.0, 64.0), ""},
      {"context 256.5", limits(256.5, 64), kUnsupported},
      {"context huge", limits(1e300, 4096), kUnsupported},
      {"context true", limits(true, 4096), kUnsupported},
      {"output missing", Without("output_limit"), kUnsupported},
      {"timeout 600", With("request_timeout_seconds", 600), ""},
      {"timeout 1", With("request_timeout_seconds", 1), ""},
      {"timeout 601", With("request_timeout_seconds", 601), kUnsupported},
      {"timeout 0", With("request_timeout_seconds", 0), kUnsupported},
      {"timeout string", With("request_timeout_seconds", "60"), kUnsupported},
      {"plan hash empty", With("plan_hash", ""), kUnsupported},
      {"plan hash missing", Without("plan_hash"), kUnsupported},
      {"checks missing", Without("required_checks"), kUnsupported},
      {"checks empty", With("required_checks", Value::array()), kUnsupported},
      {"checks repeated", With("required_checks", {"coding", "coding"}), kUnsupported},
      {"checks not strings", With("required_checks", {"coding", 1}), kUnsupported},
      {"checks of version 3 on version 4", With("required_checks", kV3), kChecksDiffer},
      {"checks in another order", With("required_checks", {"coding", "authentication", "automatic_tools",
                                                           "tool_result", "streaming", "client_read",
                                                           "client_implemented", "client_tested",
                                                           "client_verified"}),
       kChecksDiffer},
      {"checks short", With("required_checks", {"authentication"}), kChecksDiffer},
  };
  // Timeouts from 1 to 600 seconds pass, 0 and 601 do not; an empty or missing plan_hash and an
  // empty, repeated or non-string check list give kUnsupported rather than kChecksDiffer.
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.object, "qwen-coder", c.client), c.want) << c.name;
}

TEST(ClientContract, KeepsTheValues) {
  // context_limit given as 1001.0 is kept as the integer 1001 in c.context.
  Value obj = With("context_limit", 1001.0);
  obj["output_limit"] = 250;
  obj["request_timeout_seconds"] = 600;
  ClientContract c(obj, "qwen-coder");
  EXPECT_EQ(c.version, 4);
  EXPECT_EQ(c.context, 1001);
  EXPECT_EQ(c.output, 250);
  EXPECT_EQ(c.timeout, 600);
  EXPECT_EQ(c.plan, "ab12");
  // requiredChecks converts back to the version 4 list, order included.
  EXPECT_EQ(Value(c.requiredChecks), kV4);
}

// The object as the service sends it for a device grant's access token.
TEST(ClientContract, FromACompatibilityRequest) {
  testing_support::ServiceSim sim;
  testing_support::ClientCredentialService service(sim);
  // A well-formed UUID as grant id.
  const std::string grant = "5a4f2d8e-0b7c-4c1e-9a3d-2f6e8b1c7d90";
  auto pair = service.Issue(grant, false);
  Value reply = Valid();
  // The service answers the compatibility request for this grant's token with the Valid object.
  service.SetCompatibility(grant, reply);
  ClaudeTransport transport;
  Value got = transport.compatibility(pair.access);
  // The model given to the constructor is the one the reply names, so the model check passes.
  ClientContract c(got, got["model"].get<std::string>());
  EXPECT_EQ(c.context, 65536);
  // 65536 and 4096 come straight from Valid's object after the round trip.
  EXPECT_EQ(c.output, 4096);
  // Another token gets no contract.
  EXPECT_THROW(transport.compatibility("ol_client_unknown"), ClaudeSetupFailure);
}

}  // namespace
}  // namespace setupapp
