#pragma once
// Runtime registry: the runtime names of approved plans mapped to adapters.
#include <memory>
#include <string>

#include "adapters/runtime.h"
#include "base/error.h"
#include "base/json.h"

namespace adapters {

// Adds a factory; start-up only, before any other task reads the registry.
// A name already present stops the program with
// "runtime factory already registered: <name>".
void RegisterRuntime(const std::string& name, RuntimeFactory factory);

// Builds the adapter registered under exactly this name, else the error
// "approved runtime %q is not installed in this Device Agent".
base::Result<std::shared_ptr<RuntimeAdapter>> NewRuntime(const std::string& name, const RuntimeOptions& options);

// The runtimes usable on this Mac, each an object {"name": ...}, sorted by
// name, for the capability facts. Always an array. Sends no network request.
base::json::Value AvailableRuntimeNames();

}  // namespace adapters
