#pragma once
// The runtime guardian: the device agent's own executable started again with
// one hidden argument, in a process group of its own (a kill of the agent's
// group leaves it to do its work). It starts the runtime in a process group
// of its own,
// keeps the ownership record through "starting", "running" and "stopped",
// and kills the whole group when the agent goes away or the runtime ends.
//
// The protocol, as the guardian sees it: descriptor 3 carries the contract
// (one JSON line, then end of file), descriptor 4 is the read end of a pipe
// whose only write end the agent holds and never writes (end of file: the
// agent has closed it or is gone), standard output carries one JSON
// confirmation line back, standard input and error are the null device.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/ownership.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"

namespace adapters {

inline constexpr const char* kGuardianArgument = "--olvenray-owned-runtime";

// True when argv is exactly the program path and kGuardianArgument.
bool isGuardianInvocation(int argc, const char* const* argv);

// The guardian's whole body. Returns 0 only when the runtime was started, its
// process group is proved gone and "stopped" is recorded; 1 otherwise.
// Prints nothing but the confirmation line.
int runGuardian();

// The guardian contract: {"Args","Env","Path","Record"}.
struct guardianInput {
  std::vector<std::string> Args;  // Args[0]: the program, a full path
  std::vector<std::string> Env;   // the runtime's whole environment, name=value
  std::string Path;               // the ownership record's path
  RuntimeOwnership Record;        // Device, Plan and Instance
};
base::json::Value encodeGuardianInput(const guardianInput& input);

// How the agent starts its guardian; tests change it.
struct GuardianLaunch {
  std::string executable;  // empty: this program's own executable
  std::chrono::milliseconds confirm_wait{5000};
};

// The outcome of a guarded start.
struct GuardedStart {
  // The guardian, once it was started: after a refused start too, so that
  // its end can still be proved. Wait for it rather than dropping it (the
  // handle's destructor kills the guardian, which leaves its runtime alone).
  std::unique_ptr<base::Process> guardian;
  // Our write end of the lifetime pipe; open only when the start was
  // confirmed. Closing it makes the guardian tear its runtime down.
  base::UniqueFd life;
  int64_t runtime_pid = 0;  // as confirmed by the guardian
  base::Error err;          // nullptr when confirmed
};

// Starts runtime (its argument vector and environment only; absent
// environment: ours) under a guardian that records ownership at record_path
// with record's Device, Plan and Instance, and waits for the guardian's
// confirmation. Refuses to start anything while any record exists at
// record_path ("prior runtime ownership is unresolved"). A guardian that
// does not confirm the Instance sent, a running state and a process id
// within the wait gives "owned runtime startup unconfirmed".
GuardedStart StartGuardedRuntime(const base::ProcessSpec& runtime, const std::string& record_path,
                                 const RuntimeOwnership& record, const GuardianLaunch& launch = {});

}  // namespace adapters
