#pragma once
// The request path's test bench: the service simulator with the device's
// request endpoints, a fake llama-server, and a budgeted runtime over it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/api.h"
#include "base/json.h"
#include "base/log.h"
#include "device-agent/forwarding.h"
#include "device-agent/modes.h"
#include "testing/budget_runtime.h"
#include "testing/fake_runtime.h"
#include "testing/service_sim.h"

namespace deviceagent_test {

inline constexpr const char* kDevice = "dev-1";
inline constexpr const char* kToken = "agent-token-1";
inline constexpr const char* kModel = "qwen3-coder:30b-a3b-instruct-q4_k_m";
inline constexpr int64_t kContext = 8192;
inline const std::string kGeneration(64, 'a');
inline const std::string kInstance = std::string(32, '0') + std::string(32, 'f');

// {"model", "messages":[{"role":"user","content": n words}]} plus extra
// members; its prompt counts n + 6 tokens on the fake runtime.
inline std::string ChatRequest(int64_t words, const std::string& extra = "") {
  std::string body = std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"user","content":")" +
                     testing_support::FakeLlamaServer::Words(words) + "\"}]";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}

struct RequestBench {
  testing_support::ServiceSim sim;
  testing_support::DeviceRequests requests{sim, kDevice};
  testing_support::FakeLlamaServer runtime{kModel, kContext};
  testing_support::BudgetedRuntime adapter{runtime.URL(), kModel, kContext};
  agent::State state{kDevice, kToken};
  base::HttpClient client = deviceagent::deviceServiceClient();

  std::string ResponseURL(const std::string& id) const {
    return sim.DeviceAgentURL() + "/devices/" + kDevice + "/requests/" + id + "/response";
  }
  // The one completion the sim received, decoded.
  base::json::Value OnlyCompletion() const {
    auto all = requests.Completions();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return base::json::Value();
    auto v = base::json::ParseExact(all.back().body);
    EXPECT_TRUE(v.ok()) << all.back().body;
    return v.ok() ? *v : base::json::Value();
  }
};

// Records every agent-log line while alive.
class LogCapture : public base::LogSink {
 public:
  base::Error Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += record;
    return nullptr;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct ScopedLogCapture {
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  ScopedLogCapture() { base::Logger::Default().SetSink(sink); }
  ~ScopedLogCapture() { base::Logger::Default().SetSink(base::StderrSink()); }
};

}  // namespace deviceagent_test
