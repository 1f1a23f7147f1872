#pragma once
// Runtime registry: the runtime names of approved plans mapped to adapters.
#include "base/json.h"

namespace adapters {

// The runtimes usable on this Mac, each an object {"name": ...}, for the
// capability facts. Sends no network request.
base::json::Value AvailableRuntimeNames();

}  // namespace adapters
