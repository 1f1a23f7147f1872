#pragma once
// The cloud-VM mode's test bench: the simulator's cloud-VM agent API, a
// fake instance metadata service, the fake docker with a folder of its own
// and a free loopback port for the container's server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "device-agent/cloud_vm.h"
#include "testing/fake_runtime.h"
#include "testing/service_sim.h"
#include "testing/signed_config.h"
#include "testing/scratch.h"
#include "testing/testing.h"

namespace cloud_test {

inline constexpr const char* kAgent = "agent-1";
inline constexpr const char* kToken = "agent-token-1";
inline constexpr const char* kInstance = "i-0abc123def4567890";
inline constexpr const char* kAccount = "123456789012";
inline constexpr const char* kRegion = "eu-central-1";
inline const std::string kTargetRef = std::string("ec2:") + kInstance;

// The fake docker's folder for one test; its servers end when it goes.
struct FakeDocker {
  testing_support::ScratchDir scratch{"olv-docker"};
  std::string dir = scratch.path();
  testing_support::ScopedEnv env{"FAKE_DOCKER_STATE", dir};
  // Every argument vector docker was run with, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::ParseExact(line);
      if (v.ok()) calls.push_back(v->get<std::vector<std::string>>());
    }
    return calls;
  }
  // The first word of each call ("create", "start", ...).
  std::vector<std::string> Commands() const {
    std::vector<std::string> words;
    for (const auto& c : Calls()) words.push_back(c.empty() ? "" : c[0]);
    return words;
  }
  std::optional<base::json::Value> Container(const std::string& name) const {
    auto text = base::ReadFile(dir + "/containers/" + name + ".json");
    if (!text.ok()) return std::nullopt;
    auto v = base::json::ParseExact(*text);
    return v.ok() ? std::optional<base::json::Value>(*v) : std::nullopt;
  }
  bool Running(const std::string& name) const {
    auto c = Container(name);
    return c && (*c)["running"].get<bool>();
  }
  // Leaves a script file in the folder (see testing/fake-docker).
  void Script(const std::string& name, const std::string& content) const {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  void Unscript(const std::string& name) const { std::filesystem::remove(dir + "/" + name); }
  // Bodies the container servers received at chat completions.
  std::vector<std::string> ChatBodies() const {
    std::vector<std::string> bodies;
    std::ifstream in(dir + "/chat.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::ParseExact(line);
      if (v.ok()) bodies.push_back(v->get<std::string>());
    }
    return bodies;
  }
};

struct CloudBench {
  testing_support::ServiceSim sim;
  testing_support::CloudVMAgentAPI api{sim};
  testing_support::FakeInstanceMetadata imds{kInstance, kAccount, kRegion};
  testing_support::ScopedEnv imds_env{"OLVENRAY_TEST_IMDS_URL", imds.URL()};
  testing_support::ScopedEnv port_env{"OLVENRAY_TEST_CLOUD_RUNTIME_PORT",
                                      std::to_string(testing_support::FreeLoopbackPort())};
  FakeDocker docker;
  testing_support::ScratchDir scratch{"olv-cloud"};
  std::string dir = scratch.path();
  std::string state_path = dir + "/state/state.json";
  base::HttpClient client = deviceagent::cloudAPIClient();

  deviceagent::cloudVMOptions Options() const {
    deviceagent::cloudVMOptions o;
    o.APIURL = api.URL();
    o.StatePath = state_path;
    o.VerificationKey = sim.PublicKeyBase64();
    o.Schedule = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                  std::chrono::milliseconds(20)};
    o.Sources.facts = [] { return base::json::Value{{"platform", "linux"}, {"adapter_availability", "probed"}}; };
    return o;
  }
  // An enrolled record, as stored.
  static deviceagent::cloudVMState Enrolled() {
    return {kAgent, kToken, kTargetRef, kAccount, kRegion, 0, ""};
  }
  void Store(const deviceagent::cloudVMState& state) const {
    ASSERT_EQ(deviceagent::persistCloudVMState(state_path, state), nullptr);
  }
  deviceagent::cloudVMState Stored() const {
    auto s = deviceagent::loadCloudVMState(state_path);
    EXPECT_TRUE(s.ok()) << base::Text(s.error());
    return s.ok() ? *s : deviceagent::cloudVMState{};
  }
  // The configuration answer for a contract, signed with the sim's key.
  std::string Plan(const testing_support::CloudContractSpec& spec = {}) const {
    return testing_support::SignCloudPlan(testing_support::SignerOf(sim),
                                          base::json::Write(testing_support::MakeCloudContract(spec)).value());
  }
};

inline base::json::Value Body(const testing_support::RecordedRequest& r) {
  auto v = base::json::ParseExact(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : base::json::Value();
}

}  // namespace cloud_test
