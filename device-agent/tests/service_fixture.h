#pragma once
// The background service's test bench: the service simulator playing the
// whole device-agent API for one device (presence with its key, the signed
// configuration of a plan the test changes at will, heartbeats, capability
// reports, installation and reconciliation), each answer scriptable, and a
// served runtime over a fake llama-server for the serving loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/budget.h"
#include "adapters/runtime.h"
#include "agent/api.h"
#include "base/json.h"
#include "device-agent/modes.h"
#include "testing/fake_runtime.h"
#include "testing/service_sim.h"
#include "testing/signed_config.h"

namespace deviceagent_test {

using namespace std::chrono_literals;

// Polls cond every 10 ms for up to `limit`; true once it held. The default
// is far beyond any event's time on a busy machine: only a fault meets it.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Polls done every 10 ms for as long as progress() keeps changing: false
// once it stood still for `stall`, or after `ceiling` in all. For runs whose
// length depends on the machine (several preparations in a row), where a
// total limit would fail a slow machine rather than a stuck run.
inline bool WaitWhileProgressing(const std::function<bool()>& done, const std::function<size_t()>& progress,
                                 std::chrono::milliseconds stall = 60s, std::chrono::milliseconds ceiling = 15min) {
  const auto start = std::chrono::steady_clock::now();
  auto moved = start;
  size_t seen = progress();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (const size_t p = progress(); p != seen) {
      seen = p;
      moved = now;
    }
    if (now - moved >= stall || now - start >= ceiling) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The service for one device. Unscripted calls keep the simulator's 404.
class DeviceService {
 public:
  explicit DeviceService(std::vector<std::string> extra_hosts = {}, std::string device = "dev-1",
                         std::string token = "agent-token-1")
      : sim(std::move(extra_hosts)), device_(std::move(device)), token_(std::move(token)), requests(sim, device_) {
    key_ = sim.PublicKeyBase64();
    using testing_support::DevicePathRegex;
    using testing_support::RecordedRequest;
    using testing_support::SimResponse;
    sim.On("POST", DevicePathRegex(device_, "/presence"), [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> l(mu_);
      if (presence_status_ != 202) return SimResponse::Status(presence_status_);
      return SimResponse::Json(202, R"({"configuration_public_key":")" + presence_key_() + R"("})");
    });
    sim.On("POST", DevicePathRegex(device_, "/heartbeats"), [this](const RecordedRequest&) {
      return SimResponse::Status(heartbeat_status.load());
    });
    sim.On("GET", DevicePathRegex(device_, "/configuration"), [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> l(mu_);
      if (config_status_ != 200 || !plan_) return SimResponse::Status(config_status_ != 200 ? config_status_ : 404);
      auto record = base::json::Write(
          testing_support::SignConfiguration(testing_support::SignerOf(sim), device_, *plan_, sign_));
      return record.ok() ? SimResponse::Json(200, *record) : SimResponse::Status(500);
    });
    sim.On("GET", DevicePathRegex(device_, "/installation"), [](const RecordedRequest&) {
      return SimResponse::Status(404);
    });
    sim.On("GET", DevicePathRegex(device_, "/capability-status"), [](const RecordedRequest&) {
      return SimResponse::Json(200, R"({"refresh_required":false})");
    });
    sim.On("POST", DevicePathRegex(device_, "/capability-reports"), [this](const RecordedRequest&) {
      return SimResponse::Json(report_status.load(), R"({"capacity_probe_v1":false})");
    });
    sim.On("GET", DevicePathRegex(device_, "/reconciliation"), [this](const RecordedRequest&) {
      return SimResponse::Json(200, reconciliation_required.load() ? R"({"required":true})" : R"({"required":false})");
    });
    sim.On("POST", DevicePathRegex(device_, "/reconciliation"), [](const RecordedRequest&) {
      return SimResponse::Json(200, R"({"reconciled":1})");
    });
  }

  const std::string& device_id() const { return device_; }
  const std::string& token() const { return token_; }
  // The configuration verification key the simulator signs with.
  const std::string& key() const { return key_; }
  agent::State state() const { return {device_, token_}; }
  std::string url() const { return sim.DeviceAgentURL(); }
  // The device on the service's own client.
  agent::DeviceClient device() const { return {deviceagent::deviceServiceClient(), url(), device_, token_}; }

  // The approved plan: `members` bound to the device and an hour ahead.
  // Returns its hash. No plan: the configuration answers 404.
  std::string Approve(const base::json::Value& members, const testing_support::SignOptions& sign = {}) {
    auto plan = testing_support::MakePlan(device_, testing_support::ExpiresIn(3600s), members);
    std::lock_guard<std::mutex> l(mu_);
    plan_ = plan;
    sign_ = sign;
    return testing_support::PlanHash(plan);
  }
  void Withdraw() {
    std::lock_guard<std::mutex> l(mu_);
    plan_.reset();
  }
  void SetConfigurationStatus(int status) {
    std::lock_guard<std::mutex> l(mu_);
    config_status_ = status;
  }
  void SetPresence(int status) {
    std::lock_guard<std::mutex> l(mu_);
    presence_status_ = status;
  }
  // The key presence answers with (the simulator's own by default).
  void SetPresenceKey(std::function<std::string()> key) {
    std::lock_guard<std::mutex> l(mu_);
    presence_key_ = std::move(key);
  }

  size_t Count(const std::string& method, const std::string& leaf) const {
    size_t n = 0;
    for (const auto& r : sim.RequestsTo(testing_support::DevicePathRegex(device_, leaf))) n += r.method == method;
    return n;
  }
  std::vector<testing_support::RecordedRequest> Heartbeats() const {
    return sim.RequestsTo(testing_support::DevicePathRegex(device_, "/heartbeats"));
  }

  testing_support::ServiceSim sim;

 private:
  std::string device_, token_, key_;
  mutable std::mutex mu_;
  std::optional<base::json::Value> plan_;
  testing_support::SignOptions sign_;
  int config_status_ = 200;
  int presence_status_ = 202;
  std::function<std::string()> presence_key_ = [this] { return key_; };

 public:
  testing_support::DeviceRequests requests;
  std::atomic<int> heartbeat_status{202};
  std::atomic<int> report_status{202};
  std::atomic<bool> reconciliation_required{false};
};

// A runtime that serves through a fake llama-server, with its health, the
// digest it reports and its instance id under the test's control.
class ServedRuntime : public adapters::RuntimeAdapter,
                      public adapters::RequestBudgeter,
                      public adapters::InstanceIdentifier {
 public:
  ServedRuntime(std::string name, std::string model, std::string digest, std::string instance = "")
      : name_(std::move(name)), model_(std::move(model)), digest_(std::move(digest)), instance_(std::move(instance)),
        server_(model_, 8192) {}

  bool Available() const override { return true; }
  std::string Endpoint() const override { return server_.URL(); }
  bool Healthy(const base::HttpClient& client) const override {
    health_timeout = client.options().timeout;
    ++health_checks;
    return healthy.load();
  }
  base::Result<std::string> ModelDigest(const base::HttpClient&, const std::string& model) const override {
    if (model != model_) return base::NewError("unexpected model");
    std::lock_guard<std::mutex> l(mu_);
    return digest_;
  }
  std::string Name() const override { return name_; }
  base::Error Prepare(const base::ContextPtr&, const base::HttpClient&, const std::string&,
                      const std::string&) override {
    return nullptr;
  }
  base::Result<adapters::BudgetResult> Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                              const std::string& body, const std::string& policy) override {
    return adapters::BudgetLlamaRequest(ctx, client, true, {server_.URL(), model_, 8192}, body, policy);
  }
  std::string InstanceID() const override { return instance_; }

  void SetDigest(std::string digest) {
    std::lock_guard<std::mutex> l(mu_);
    digest_ = std::move(digest);
  }
  testing_support::FakeLlamaServer& server() { return server_; }

  std::atomic<bool> healthy{true};
  mutable std::atomic<int> health_checks{0};
  mutable std::atomic<std::chrono::milliseconds> health_timeout{std::chrono::milliseconds(0)};

 private:
  std::string name_, model_;
  mutable std::mutex mu_;
  std::string digest_;
  std::string instance_;
  testing_support::FakeLlamaServer server_;
};

}  // namespace deviceagent_test
