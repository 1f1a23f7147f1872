#pragma once
// The managed llama-server runtime: installs the pinned llama.cpp build and
// the approved model, checks platform and memory, and runs llama-server on
// a free loopback port under the guardian, supervised by ManagedVLLM.
#include <cstdint>
#include <string>

#include "base/process.h"

namespace adapters {

// llama-server's command for a model: program, the 27 arguments (plus the
// six cache arguments for Devstral) and no environment of its own yet.
base::ProcessSpec llamaCommand(const std::string& program, const std::string& dir, const std::string& model,
                               int port, int64_t context);

}  // namespace adapters
