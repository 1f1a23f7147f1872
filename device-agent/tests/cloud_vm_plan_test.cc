// Signed cloud plans: key, signature and hash, binding to this machine,
// immutable digests, and the session against the stored one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "cloud_fixture.h"

namespace {

using base::json::Value;
using deviceagent::cloudVMState;
using testing_support::CloudContractSpec;
using testing_support::TestSigningKey;
using namespace std::chrono_literals;

constexpr const char* kKeyError = "invalid configuration verification key";
constexpr const char* kForged = "invalid signed cloud plan";
constexpr const char* kNotThisVM = "cloud plan does not match this claimed VM";
constexpr const char* kMutable = "cloud plan lacks immutable identity";
constexpr const char* kSession = "cloud session expired or superseded";

// A single instant used both to build stop times and as the verifier's current time, so no time
// passes between making a plan and checking it.
const base::SysTime kNow = std::chrono::system_clock::now();

std::string At(std::chrono::seconds from_now) { return base::FormatRFC3339Nano(kNow + from_now); }

struct Signed {
  std::string contract, hash, signature;
};

// The signature covers the lowercase hex SHA-256 text of the contract, not the contract bytes;
// several table cases depend on this.
Signed Sign(const TestSigningKey& key, const std::string& contract) {
  const std::string hash = base::Sha256Hex(contract);
  return {contract, hash, base::Base64Encode(key.Sign(hash))};
}

// Builds the contract from spec, applies change, then serialises and signs it, so each case
// differs from a valid plan only in what change touches.
Signed SignContract(const TestSigningKey& key, const std::function<void(Value&)>& change,
                    const CloudContractSpec& spec = {}) {
  Value c = testing_support::MakeCloudContract(spec);
  change(c);
  return Sign(key, base::json::Write(c).value());
}

cloudVMState Record() { return cloud_test::CloudBench::Enrolled(); }

// Returns a null error on success, so tables can compare the text against "".
base::Error Verify(const Signed& s, const cloudVMState& record, const std::string& key) {
  auto got = deviceagent::verifyCloudContract(s.contract, s.hash, s.signature, record, key, kNow);
  return got.ok() ? base::Error() : got.error();
}

TEST(CloudPlan, VerifiedContractCarriesEveryField) {
  TestSigningKey key;
  CloudContractSpec spec;
  // Ten minutes ahead, inside the accepted window for stop times.
  spec.stop_at = At(600s);
  spec.generation = 3;
  const Signed s = Sign(key, base::json::Write(testing_support::MakeCloudContract(spec)).value());
  auto c = deviceagent::verifyCloudContract(s.contract, s.hash, s.signature, Record(), key.PublicKeyBase64(), kNow);
  ASSERT_TRUE(c.ok()) << base::Text(c.error());
  EXPECT_EQ(c->Session.ID, "session-1");
  EXPECT_EQ(c->Session.Generation, 3);
  EXPECT_EQ(c->ClaimID, "agent-1");
  EXPECT_EQ(c->JobID, "job-1");
  EXPECT_EQ(c->PlanID, "plan-1");
  // The default spec's digest is 64 'b' characters.
  EXPECT_EQ(c->PlanDigest, std::string(64, 'b'));
  EXPECT_EQ(c->Inputs.TargetRef, cloud_test::kTargetRef);
  EXPECT_EQ(c->Inputs.ModelID, "m-7b");
  EXPECT_EQ(c->Inputs.RuntimeImage, "vllm/vllm-openai:v0.9.2");
  EXPECT_EQ(c->Inputs.ModelSource.Repository, "org/m-7b");
  EXPECT_EQ(c->Inputs.RuntimeSettings.MaxModelLen, 8192);
  // Exact comparison of 0.9 works here because the value is parsed back from the text it was
  // written as.
  EXPECT_EQ(c->Inputs.RuntimeSettings.GPUMemoryUtilization, 0.9);
}

TEST(CloudPlan, SignatureKeyAndHashTable) {
  TestSigningKey key, other;
  const std::string good_key = key.PublicKeyBase64();
  const std::string contract = base::json::Write(testing_support::MakeCloudContract()).value();
  const std::string hash = base::Sha256Hex(contract);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The raw key bytes; the 31- and 33-byte cases show a key is accepted only at exactly 32 bytes.
  const std::string raw_key = *base::Base64Decode(good_key);
  struct Case {
    const char* name;
    Signed plan;
    std::string key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", Sign(key, contract), good_key, ""},
      {"key of 31 bytes", Sign(key, contract), base::Base64Encode(raw_key.substr(0, 31)), kKeyError},
      {"key of 33 bytes", Sign(key, contract), base::Base64Encode(raw_key + "x"), kKeyError},
      {"key not base64", Sign(key, contract), "not base64!", kKeyError},
      {"key unpadded", Sign(key, contract), good_key.substr(0, good_key.size() - 1), kKeyError},
      {"another key", Sign(other, contract), good_key, kForged},
      {"signature over the contract", {contract, hash, base::Base64Encode(key.Sign(contract))}, good_key, kForged},
      {"signature not base64", {contract, hash, "***"}, good_key, kForged},
      {"hash in upper case", {contract, upper(hash), base::Base64Encode(key.Sign(upper(hash)))}, good_key, kForged},
      {"hash of other bytes", {contract + " ", hash, base::Base64Encode(key.Sign(hash))}, good_key, kForged},
      {"contract changed after signing", {contract.substr(0, contract.size() - 1) + " }", hash,
                                          base::Base64Encode(key.Sign(hash))}, good_key, kForged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Text(Verify(c.plan, Record(), c.key)), c.error);
  }
  // A signed text that is not a contract fails with the decoder's message.
  auto err = Verify(Sign(key, "[1,2"), Record(), good_key);
  EXPECT_NE(err, nullptr);
  EXPECT_NE(base::Text(err), kForged);
}

// Each case changes one signed field. Binding fields must equal the enrolled machine's values
// exactly. Digests must be exact lowercase hex. Empty ids and unknown keys are still accepted.
TEST(CloudPlan, BindingAndIdentityTable) {
  TestSigningKey key;
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another claim", [](Value& c) { c["claim_id"] = "agent-2"; }, kNotThisVM},
      {"another instance", [](Value& c) { c["inputs"]["target_ref"] = "ec2:i-1"; }, kNotThisVM},
      {"another account", [](Value& c) { c["inputs"]["aws_account_id"] = "999"; }, kNotThisVM},
      {"another region", [](Value& c) { c["inputs"]["region"] = "us-east-1"; }, kNotThisVM},
      {"target kind in another case", [](Value& c) { c["inputs"]["target_kind"] = "GPU_VM"; }, kNotThisVM},
      {"no target kind", [](Value& c) { c["inputs"].erase("target_kind"); }, kNotThisVM},
      {"no inputs", [](Value& c) { c.erase("inputs"); }, kNotThisVM},
      {"plan digest of 63 digits", [](Value& c) { c["plan_digest"] = std::string(63, 'a'); }, kMutable},
      {"plan digest in upper case", [](Value& c) { c["plan_digest"] = std::string(64, 'A'); }, kMutable},
      {"plan digest with a prefix", [](Value& c) { c["plan_digest"] = "sha256:" + std::string(64, 'a'); }, kMutable},
      {"revision in upper case", [](Value& c) { c["inputs"]["model_source"]["revision"] = std::string(40, 'C'); },
       kMutable},
      {"revision a branch", [](Value& c) { c["inputs"]["model_source"]["revision"] = "main"; }, kMutable},
      {"job and plan ids empty", [](Value& c) { c["job_id"] = ""; c["plan_id"] = ""; }, ""},
      {"unknown keys", [](Value& c) { c["extra"] = Value{{"x", 1}}; c["inputs"]["more"] = 2; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Text(Verify(SignContract(key, c.change), Record(), key.PublicKeyBase64())), c.error);
  }
  // Values of the wrong type are refused by the decoder.
  for (auto change : std::vector<std::function<void(Value&)>>{
           [](Value& c) { c["inputs"]["runtime_settings"]["max_model_len"] = 1.5; },
           [](Value& c) { c["session"]["generation"] = "1"; },
           [](Value& c) { c["session"]["stop_at"] = "tomorrow"; },
           [](Value& c) { c["inputs"] = "x"; },
       }) {
    // Each wrong-typed value passes the signature check and then fails decoding with the same
    // message prefix.
    auto err = Verify(SignContract(key, change), Record(), key.PublicKeyBase64());
    EXPECT_THAT(base::Text(err), ::testing::StartsWith("invalid cloud plan contract"));
  }
}

// Stop times are taken relative to kNow. They must lie after it and no more than 5400 s ahead.
// Against a stored record, a lower generation is refused, and so is the same generation with
// another session.
TEST(CloudPlan, SessionTable) {
  TestSigningKey key;
  cloudVMState gen5 = Record();
  gen5.Generation = 5;
  gen5.SessionID = "A";
  struct Case {
    const char* name;
    cloudVMState record;
    std::string session_id;
    int64_t generation;
    std::function<void(Value&)> change;
    std::string error;
  };
  // Returns a change that sets the session's stop time d seconds after kNow.
  auto stop_at = [](std::chrono::seconds d) { return [d](Value& c) { c["session"]["stop_at"] = At(d); }; };
  const std::vector<Case> cases = {
      {"fresh record takes any positive generation", Record(), "S", 7, stop_at(600s), ""},
      {"empty session id", Record(), "", 1, stop_at(600s), kSession},
      {"generation 0", Record(), "S", 0, stop_at(600s), kSession},
      {"negative generation", Record(), "S", -1, stop_at(600s), kSession},
      {"stop time missing", Record(), "S", 1, [](Value& c) { c["session"].erase("stop_at"); }, kSession},
      {"stop time null", Record(), "S", 1, [](Value& c) { c["session"]["stop_at"] = nullptr; }, kSession},
      {"stop time now", Record(), "S", 1, stop_at(0s), kSession},
      {"stop time past", Record(), "S", 1, stop_at(-1s), kSession},
      {"stop time 90 minutes ahead", Record(), "S", 1, stop_at(5400s), ""},
      {"stop time 90 minutes and 1 s ahead", Record(), "S", 1, stop_at(5401s), kSession},
      {"stop time with an offset", Record(), "S", 1,
       [](Value& c) { c["session"]["stop_at"] = base::FormatRFC3339(kNow + 7200s).substr(0, 19) + "+01:00"; }, ""},
      {"lower generation", gen5, "A", 4, stop_at(600s), kSession},
      {"same generation, other session", gen5, "B", 5, stop_at(600s), kSession},
      {"same generation, same session", gen5, "A", 5, stop_at(600s), ""},
      {"higher generation, other session", gen5, "B", 6, stop_at(600s), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudContractSpec spec;
    spec.session_id = c.session_id;
    spec.generation = c.generation;
    // Each case's session id and generation go into the spec; its change sets or removes the stop
    // time.
    EXPECT_EQ(base::Text(Verify(SignContract(key, c.change, spec), c.record, key.PublicKeyBase64())), c.error);
  }
}

}  // namespace
