/*
 * Stages the model files of a pending installation plan and reports its preparation phases to the
 * service. preparePendingArtifactsWith fetches the pending plan, builds its runtime and downloads
 * under a time limit, while a watcher task cancels the download once the plan stops being pending.
 * It then confirms the plan is still pending and reports it prepared. monitorPreparationWith
 * repeats this in a background task, carrying a stagedFiles record between rounds so unchanged
 * files are not fetched again, and backs off after failures. activatePreparedRuntime reports the
 * outcome once the prepared plan is served.
 */
#include "device-agent/staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "adapters/runtime.h"
#include "base/file_times.h"
#include "base/files.h"
#include "base/tasks.h"
#include "device-agent/status.h"

namespace deviceagent {
namespace {

// The model folder and manifest of a runtime that can be staged.
const adapters::ModelStore* Staged(const preparedRuntime& runtime) {
  // Only a runtime that can both stage artifacts and expose a model store can be staged; otherwise
  // this returns null.
  if (adapters::Find<adapters::ArtifactStager>(runtime.Adapter.get()) == nullptr) return nullptr;
  return adapters::Find<adapters::ModelStore>(runtime.Adapter.get());
}

// ctime changes with any metadata write, so a rewrite that restores mtime is still noticed.
stagedFiles::identity IdentityOf(const struct stat& st) {
  const base::FileTimes times = base::TimesOf(st);
  return {st.st_dev, st.st_ino, st.st_size, times.modified, times.changed};
}

// The model folder's and each staged file's identity now for plan_hash;
// nullopt when the folder or a file is missing or of another kind.
std::optional<stagedFiles> Identities(const adapters::ModelStore& rt, const std::string& plan_hash) {
  stagedFiles out;
  out.plan_hash = plan_hash;
  const std::string root = rt.ModelRoot();
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder or a file yields
  // nullopt and forces a fresh fetch.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  out.folder = IdentityOf(st);
  for (const auto& f : rt.ModelFiles().Files) {
    if (::lstat(base::JoinPath(root, f.Path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    out.files[f.Path] = IdentityOf(st);
  }
  return out;
}

// The pending plan is still the one with this hash.
bool StillPending(const base::ContextPtr& ctx, const agent::DeviceClient& device, const std::string& key,
                  const std::string& plan_hash) {
  auto pending = agent::FetchInstallation(ctx, device, key);
  // A failed fetch of the pending plan counts as not pending.
  return pending.ok() && pending->has_value() && (*pending)->PlanHash == plan_hash;
}

}  // namespace

bool stagedFiles::identity::operator==(const identity& o) const {
  // Both times are compared through base::SameTime, not as raw timespec values.
  return dev == o.dev && ino == o.ino && size == o.size && base::SameTime(mtime, o.mtime) &&
         base::SameTime(ctime, o.ctime);
}

base::Error fetchInstallationArtifacts(const base::ContextPtr& ctx, const preparedRuntime& runtime) {
  if (auto* stager = adapters::Find<adapters::ArtifactStager>(runtime.Adapter.get())) {
    return stager->PrepareArtifacts(ctx, runtime.Model, runtime.Digest);
  }
  return base::NewError("unsupported installation runtime");
}

base::Error preparePendingArtifacts(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                    const std::string& key, const serviceStatusWriter* status) {
  return preparePendingArtifactsWith(ctx, device, key, status, stagingOptions{}, nullptr);
}

base::Error preparePendingArtifactsWith(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                        const std::string& key, const serviceStatusWriter* status,
                                        const stagingOptions& options, stagedFiles* last) {
  // Nothing pending is a success with nothing done.
  auto pending = agent::FetchInstallation(ctx, device, key);
  if (!pending.ok()) return pending.error();
  if (!pending->has_value()) return nullptr;
  const agent::Configuration& plan = **pending;

  auto runtime = runtimeFromConfiguration(plan);
  if (!runtime.ok()) return runtime.error();
  const adapters::ModelStore* staged = Staged(*runtime);
  if (staged == nullptr) return base::NewError("unsupported installation runtime");

  // The fetch runs under staging, which ends after options.limit or when the watcher cancels it;
  // the final checks and the report use ctx.
  auto [staging, end_staging] = base::Context::WithTimeout(ctx, options.limit);
  base::Error err;
  {
    base::TaskGroup watcher(staging);
    // Every approval_interval, the watcher checks that the plan is still pending and cancels
    // staging once it is not.
    watcher.Go([&, cancel = end_staging](const base::ContextPtr& watch) {
      base::Ticker ticker(watch, options.approval_interval);
      while (ticker.Next()) {
        const bool still = StillPending(watch, device, key, plan.PlanHash);
        // A check cut short by the watch context's end is not taken as the plan being gone.
        if (watch->Done()) break;
        if (!still) {
          cancel();
          break;
        }
      }
      return base::Error();
    });
    if (status != nullptr) status->Write(product::kStatusPreparingReplacement);

    // A plan staged and reported before keeps its verified files as long as
    // nothing has touched them: they are not read again beside a serving
    // runtime every time the plan is still pending.
    std::optional<stagedFiles> identities;
    // The fetch is skipped only when a previous record exists and freshly taken identities equal
    // it, plan hash included, so a different pending plan always fetches.
    const bool unchanged = last != nullptr && !last->plan_hash.empty() &&
                           (identities = Identities(*staged, plan.PlanHash)) && *identities == *last;
    if (!unchanged) {
      err = options.fetch ? options.fetch(staging, *runtime) : fetchInstallationArtifacts(staging, *runtime);
      // Identities are taken after a successful fetch; a missing file leaves them empty, which
      // clears the record below.
      if (!err) identities = Identities(*staged, plan.PlanHash);
    }
    // The plan must still be pending after the fetch, or nothing is reported prepared.
    if (!err && !StillPending(ctx, device, key, plan.PlanHash)) {
      err = base::NewError("installation approval changed");
    }
    if (!err) {
      err = agent::ReportInstallation(ctx, device, plan.PlanHash, "prepared", runtime->Digest);
    }
    // The record is kept only after a prepared report with identities; any failure clears it, so
    // the next round fetches again.
    if (last != nullptr) *last = !err && identities ? *identities : stagedFiles{};
    // Stops the watcher before its group leaves scope.
    watcher.Cancel();
    (void)watcher.Wait();  // the watcher reports nothing
  }
  // Ends the staging context on every path.
  end_staging();
  return err;
}

std::function<void()> monitorPreparation(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                         const std::string& key) {
  return monitorPreparationWith(ctx, device, key, stagingOptions{});
}

std::function<void()> monitorPreparationWith(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                             const std::string& key, const stagingOptions& options) {
  // The group is shared with the returned function, which keeps it alive until stopped.
  auto group = std::make_shared<base::TaskGroup>(ctx);
  group->Go([device, key, options](const base::ContextPtr& monitor) {
    stagedFiles last;
    std::chrono::nanoseconds wait = options.monitor_wait;
    for (;;) {
      base::Error err = preparePendingArtifactsWith(monitor, device, key, nullptr, options, &last);
      // The outcome is not logged: a failure only lengthens the wait.
      wait = err ? std::min<std::chrono::nanoseconds>(wait * 2, options.monitor_max_wait) : options.monitor_wait;
      if (options.on_wait) options.on_wait(wait);
      // The monitor ends once its context is done.
      if (monitor->WaitFor(wait)) return base::Error();
    }
  });
  return [group] {
    group->Cancel();
    (void)group->Wait();  // the monitor reports nothing
  };
}

base::Error activatePreparedRuntime(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                    const std::string& digest, const agent::Configuration& served,
                                    const base::Error& preparation_err) {
  // A served plan not in state prepared reports nothing and passes preparation_err through.
  if (served.InstallationState != "prepared") return preparation_err;
  // Not ended with the caller's context: the service hears how a
  // preparation ended.
  const base::ContextPtr reporting = base::Context::WithoutCancel(ctx);
  const auto report = [&](const char* phase, const std::string& model_digest) {
    return agent::ReportInstallation(reporting, device, served.PlanHash, phase, model_digest);
  };
  if (preparation_err) {
    (void)report("failed", "");  // the preparation's own error is what counts
    return preparation_err;
  }
  // If activate cannot be reported, failed is reported instead and the activate error is returned.
  if (base::Error err = report("activate", digest)) {
    (void)report("failed", "");  // the refused activation is what counts
    return err;
  }
  return nullptr;
}

}  // namespace deviceagent
