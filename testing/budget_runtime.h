#pragma once
// A served runtime for request-path tests and benchmarks: a llama-server
// (usually a FakeLlamaServer) behind the runtime interface, budgeted by the
// llama.cpp budget. Its health is the server's GET /health, after the
// managed runtime's listener check (`lsof`) when a listener process is set.
// Header-only, because the testing library sits below adapters: its users
// link the adapters library themselves.
#include <string>
#include <utility>

#include "adapters/budget.h"
#include "adapters/managed_vllm.h"
#include "adapters/runtime.h"

namespace testing_support {

class BudgetedRuntime : public adapters::RuntimeAdapter, public adapters::RequestBudgeter {
 public:
  BudgetedRuntime(std::string endpoint, std::string model, int64_t context)
      : endpoint_(std::move(endpoint)), model_(std::move(model)), context_(context) {}

  bool Available() const override { return true; }
  std::string Endpoint() const override { return endpoint_; }
  // The process that must hold the endpoint's port, checked as the managed
  // runtime checks its own (0: not checked).
  int64_t ListenerPID = 0;

  bool Healthy(const base::HttpClient& client) const override {
    if (ListenerPID > 0 && !adapters::ListensOn(base::Context::Background(), ListenerPID, endpoint_)) return false;
    base::HttpRequest req;
    req.url = endpoint_ + "/health";
    auto resp = client.Do(base::Context::Background(), req, 4096);
    return resp.ok() && resp->status == 200;
  }
  base::Result<std::string> ModelDigest(const base::HttpClient&, const std::string&) const override {
    return std::string("sha256:") + std::string(64, '0');
  }
  std::string Name() const override { return "llamacpp"; }
  base::Error Prepare(const base::ContextPtr&, const base::HttpClient&, const std::string&,
                      const std::string&) override {
    return nullptr;
  }

  base::Result<adapters::BudgetResult> Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                              const std::string& body, const std::string& policy) override {
    return adapters::BudgetLlamaRequest(ctx, client, Healthy(client), {endpoint_, model_, context_}, body, policy);
  }

 private:
  std::string endpoint_;
  std::string model_;
  int64_t context_;
};

// The same with the instance-id operation, reporting `instance` ("" as the
// managed llama.cpp runtime does).
class FencedBudgetedRuntime : public BudgetedRuntime, public adapters::InstanceIdentifier {
 public:
  FencedBudgetedRuntime(std::string endpoint, std::string model, int64_t context, std::string instance)
      : BudgetedRuntime(std::move(endpoint), std::move(model), context), instance_(std::move(instance)) {}
  std::string InstanceID() const override { return instance_; }

 private:
  std::string instance_;
};

}  // namespace testing_support
