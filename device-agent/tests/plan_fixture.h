#pragma once
// Approved llama.cpp plans as the service would send them for the model
// releases compiled into this build.
#include <cstdlib>
#include <string>

#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "agent/configuration.h"
#include "base/json.h"
#include "device-agent/llama_plan.h"
#include "testing/agent_bench.h"

namespace deviceagent_test {

// The approved plans of this build (testing/agent_bench.h).
using testing_support::Configuration;
using testing_support::LlamaPlan;
using testing_support::ModelIdentity;
using testing_support::NativePlan;
using testing_support::PinnedIntelArchive;

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace deviceagent_test
