#pragma once
// Installation staging: the model files of a plan approved for installation
// but not yet for serving are downloaded and verified ahead of time and the
// phase "prepared" is reported; when that plan comes back as the approved
// configuration, its preparation's outcome is reported as "activate" or
// "failed".
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent/api.h"
#include "agent/configuration.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device-agent/preparation.h"
#include "device-agent/status.h"

namespace deviceagent {

// The timings of staging and of the pending-installation monitor, and how
// the files are staged.
struct stagingOptions {
  std::chrono::nanoseconds approval_interval = std::chrono::seconds(20);  // the approval watcher's tick
  std::chrono::nanoseconds limit = std::chrono::seconds(1500);            // one staging at most
  std::chrono::nanoseconds monitor_wait = std::chrono::seconds(20);       // after a success
  std::chrono::nanoseconds monitor_max_wait = std::chrono::seconds(300);  // doubling after failures stops here
  // Told each wait the monitor chooses, before it waits (tests).
  std::function<void(std::chrono::nanoseconds)> on_wait;
  // Downloads and verifies the files; fetchInstallationArtifacts when unset.
  std::function<base::Error(const base::ContextPtr&, const preparedRuntime&)> fetch;
};

// What the monitor staged and reported last: the plan, and the identity of
// the model folder and of each staged file as they were when the files were
// verified (an entry added to or removed from the folder changes its own).
struct stagedFiles {
  struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const identity& o) const;
  };
  std::string plan_hash;
  identity folder;
  std::map<std::string, identity> files;  // by path
  bool operator==(const stagedFiles& o) const {
    return plan_hash == o.plan_hash && folder == o.folder && files == o.files;
  }
};

// Downloads (and verifies) the plan's model files into the runtime's model
// folder without starting anything: the managed llama.cpp runtime's own
// download-only preparation, or the managed vLLM runtime's model fetch;
// any other runtime is "unsupported installation runtime".
base::Error fetchInstallationArtifacts(const base::ContextPtr& ctx, const preparedRuntime& runtime);

// Stages the pending installation plan, if any, and reports it "prepared"
// when it is still the pending plan afterwards. A watcher asks for the
// pending plan every 20 s and stops the downloads once it has gone or
// changed; a staging ends after 25 minutes. With a status writer the status
// "preparing_replacement_artifacts" is written first.
base::Error preparePendingArtifacts(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                    const std::string& key, const serviceStatusWriter* status);
// The same with options given and, for the monitor, what it staged last: a
// plan staged and reported before whose files are unchanged since their
// verification is reported "prepared" again without reading them again.
base::Error preparePendingArtifactsWith(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                        const std::string& key, const serviceStatusWriter* status,
                                        const stagingOptions& options, stagedFiles* last);

// The pending-installation monitor beside a serving runtime: stages at once,
// then 20 s after a success (nothing pending is one) and, after failures,
// twice the previous wait up to 300 s. The returned function stops it and
// returns once it has ended.
std::function<void()> monitorPreparation(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                         const std::string& key);
std::function<void()> monitorPreparationWith(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                             const std::string& key, const stagingOptions& options);

// Reports a served configuration's activation: nothing unless its
// installation state is "prepared"; then "failed" for a failed preparation
// (whose error is returned), else "activate" with the prepared digest, and
// "failed" after an "activate" report that itself failed (whose error is
// returned). The reports do not end with ctx.
base::Error activatePreparedRuntime(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                    const std::string& digest, const agent::Configuration& served,
                                    const base::Error& preparation_err);

}  // namespace deviceagent
