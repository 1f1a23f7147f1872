/*
 * Manages the per-user LaunchAgent that runs the device agent's background service through
 * launchctl, and the alert that lets the user enable or stop it. backgroundAgent either writes the
 * property list and starts the service, or boots the service out and removes the list, all under
 * serviceMutationLock. thisAppsLaunchAgent supplies the paths, the uid and a time-limited
 * launchctl runner; passing another factory swaps these. A nonzero launchctl exit becomes a
 * BackgroundErrorValue, whose code backgroundErrorCode reads back. Disabling also clears the
 * start-up restart flag read by startupRestartAllowed.
 */
#include "setup-app/background_agent.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/service.h"
#include "platform/bundle/bundle.h"
#include "platform/launchctl/launchctl.h"
#include "platform/window/window.h"
#include "product/product.h"
#include "setup-app/core/child_process.h"
#include "setup-app/core/text.h"
#include "setup-app/status_texts.h"

namespace setupapp {

namespace {

using namespace std::chrono_literals;

// A stop waits up to the agent's ExitTimeOut; anything far beyond that is a
// launchctl that will not come back.
constexpr auto kLaunchctlLimit = 120s;
// Written into the property list as ExitTimeOut, in seconds, and well under the 120 s launchctl
// limit.
constexpr long long kExitTimeOut = 30;

class BackgroundErrorValue : public base::ErrorValue {
 public:
  // The message carries the exit status; for example, code 5 ends in "error 5.)".
  explicit BackgroundErrorValue(int code)
      : base::ErrorValue("The operation couldn\u2019t be completed. (OlvenrayBackground error " +
                             std::to_string(code) + ".)",
                         nullptr),
        code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Only the disable path writes this flag, and it only ever sets it to false, so once cleared it
// stays false for the rest of the process.
bool g_startupRestartAllowed = true;  // guarded by serviceMutationLock

}  // namespace

base::Error backgroundError(int status) { return std::make_shared<const BackgroundErrorValue>(status); }

std::optional<int> backgroundErrorCode(const base::Error& err) {
  // Any other error type, and a null error, give nullopt, because dynamic_cast of a null pointer
  // is null.
  if (auto* e = dynamic_cast<const BackgroundErrorValue*>(err.get())) return e->code();
  return std::nullopt;
}

base::Result<int> launchctl(const base::ContextPtr& ctx, const std::vector<std::string>& args) {
  ChildRun run;
  run.program.path = platform::launchd::LaunchctlPath();
  run.program.args = args;
  run.limit = kLaunchctlLimit;
  auto ran = runChild(ctx, run);
  // A spawn failure is wrapped, and a run killed at the limit becomes an error. Any exit code,
  // nonzero included, is returned as a value for the caller to judge.
  if (!ran.ok()) return base::WrapPrefix("could not run launchctl", ran.error());
  if (ran->killed) return base::NewError("launchctl did not finish");
  return ran->exitCode;
}

base::Result<int> launchctl(const std::vector<std::string>& args) {
  return launchctl(base::Context::Background(), args);
}

// For example, uid 501 gives "gui/501", and serviceTarget then appends "/" and the label.
std::string guiDomain(uid_t uid) { return "gui/" + std::to_string(uid); }

std::string serviceTarget(const std::string& domain) { return domain + "/" + product::kLaunchAgentLabel; }

std::string launchAgentPropertyList(const std::string& agentPath) {
  bundle::InfoPlist p;
  p.SetString("Label", product::kLaunchAgentLabel);
  // The agent starts with the service-mode word as its only argument.
  p.SetStringArray("ProgramArguments", {agentPath, product::kDeviceServiceMode});
  p.SetBool("RunAtLoad", true);
  // RunAtLoad with KeepAlive false means launchd starts the agent when loaded but does not
  // relaunch it after it exits.
  p.SetBool("KeepAlive", false);
  p.SetString("ProcessType", "Background");
  p.SetInteger("ExitTimeOut", kExitTimeOut);
  return p.ToXml();
}

std::recursive_mutex& serviceMutationLock() {
  // A function-local static, so it is built on first use. It is recursive so that code holding it
  // can call backgroundAgent or startupRestartAllowed again.
  static std::recursive_mutex lock;
  return lock;
}

bool startupRestartAllowed() {
  std::lock_guard<std::recursive_mutex> lock(serviceMutationLock());
  return g_startupRestartAllowed;
}

base::Result<LaunchAgent> thisAppsLaunchAgent(const base::ContextPtr& ctx) {
  auto plist = product::LaunchAgentPlistPath();
  if (!plist.ok()) return plist.error();
  LaunchAgent a;
  a.plistPath = *plist;
  a.uid = ::getuid();
  a.agentPath = bundle::Bundle::Main().Executable("olvenray-device-agent");
  // ctx is captured by value, so the runner holds its own reference to the context.
  a.run = [ctx](const std::vector<std::string>& args) { return launchctl(ctx, args); };
  return a;
}

base::Error startBackgroundService(const std::string& domain, const std::string& plistPath, bool restart,
                                   const LaunchctlRunner& run) {
  const std::string target = serviceTarget(domain);
  // "print" exits 0 only for a loaded service. Any nonzero exit chooses bootstrap; only a failure
  // to run launchctl is an error.
  auto loaded = run({"print", target});
  if (!loaded.ok()) return loaded.error();
  std::vector<std::string> args;
  if (*loaded != 0) {
    args = {"bootstrap", domain, plistPath};
  } else {
    args = {"kickstart"};
    // With -k, kickstart kills a running instance and starts it again; without it, a running
    // service is left as it is.
    if (restart) args.push_back("-k");
    args.push_back(target);
  }
  auto status = run(args);
  if (!status.ok()) return status.error();
  // A nonzero exit from bootstrap or kickstart becomes a background error carrying that status.
  if (*status != 0) return backgroundError(*status);
  return nullptr;
}

base::Error backgroundAgent(const std::function<base::Result<LaunchAgent>()>& agent, bool enable, bool restart) {
  // The whole write-and-start or stop sequence runs under the lock, so concurrent calls cannot
  // interleave.
  std::lock_guard<std::recursive_mutex> lock(serviceMutationLock());
  if (!enable) {
    std::lock_guard<std::recursive_mutex> again(serviceMutationLock());
    g_startupRestartAllowed = false;
  }
  // The flag is cleared before agent() runs, so even a disable that fails later still blocks
  // start-up restarts.
  auto a = agent();
  if (!a.ok()) return a.error();
  const std::string domain = guiDomain(a->uid);
  if (!enable) {
    auto status = a->run({"bootout", serviceTarget(domain)});
    if (!status.ok()) return status.error();
    // No-such-process counts as success, so stopping an agent that is not loaded still removes its
    // property list.
    if (*status != platform::launchd::kStatusOK && *status != platform::launchd::kStatusNoSuchProcess) {
      return backgroundError(*status);
    }
    // A property list that is already gone (ENOENT) is not an error.
    if (::unlink(a->plistPath.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", a->plistPath, errno);
    return nullptr;
  }
  // An XML property list cannot carry most control characters, and a parser
  // changes a carriage return: launchd could not read the path back.
  if (holdsControlCharacter(a->agentPath)) {
    return base::NewError("cannot write the LaunchAgent: the device agent's path " + base::Quote(a->agentPath) +
                          " holds a control character");
  }
  // The folder is created 0700 and the list written atomically at 0600, so launchd never sees half
  // a file.
  if (auto err = base::MkdirAll(base::Dirname(a->plistPath), 0700)) return err;
  if (auto err = base::WriteFileAtomic(a->plistPath, launchAgentPropertyList(a->agentPath), 0600)) return err;
  return startBackgroundService(domain, a->plistPath, restart, a->run);
}

base::Error backgroundAgent(const base::ContextPtr& ctx, bool enable, bool restart) {
  // ctx is captured by reference; the lambda runs inside this call, before the reference goes out
  // of scope.
  return backgroundAgent([&ctx] { return thisAppsLaunchAgent(ctx); }, enable, restart);
}

base::Error backgroundAgent(bool enable, bool restart) {
  return backgroundAgent(base::Context::Background(), enable, restart);
}

ConnectedActions thisAppsConnectedActions() {
  ConnectedActions c;
  auto state = product::DefaultStatePath();
  // Without HOME the status path is "", which showConnectedActions takes as having no status file
  // to read.
  c.statusPath = state.ok() ? product::StatusPath(*state) : "";
  c.statusURL = base::ServiceBaseURL() + "/connections/dedicated-hardware";
  c.backgroundAgent = [](bool enable) { return backgroundAgent(enable); };
  return c;
}

void showConnectedActions(window::Backend& backend, const ConnectedActions& actions) {
  std::optional<std::string> data;
  if (!actions.statusPath.empty()) data = readAgentStatusFile(actions.statusPath);
  const std::string line = localHostRecoveryMessage(data);
  window::AlertSpec alert;
  alert.message = "Device registered";
  alert.informative =
      "Enable the background agent to keep this Mac connected while you are signed in. It waits for an approved "
      "deployment plan before starting a model.\n\n" +
      line;
  alert.buttons = {"Enable background agent", "View Connections", "Stop background agent"};
  const int choice = backend.RunAlert(alert);
  // The buttons answer 1000 enable, 1001 view, 1002 stop; any other answer returns without
  // changing the agent.
  if (choice == 1001) {
    backend.OpenURL(actions.statusURL, nullptr);
    return;
  }
  if (choice != 1000 && choice != 1002) return;
  const bool enable = choice == 1000;
  const base::Error err = actions.backgroundAgent(enable);
  window::AlertSpec result;
  // Every error gets the same generic text; the error's own details are not shown.
  if (err) {
    result.message = "Background setup could not finish";
    result.informative = "Reopen the app and try again. Your device registration has been retained.";
  } else if (enable) {
    result.message = "Background agent enabled";
    result.informative =
        "Check Connections for capability results and your deployment plan. Enabling the agent does not approve a "
        "model.";
  } else {
    result.message = "Background agent stopped";
    result.informative = "Your registration is retained. Reopen this app to enable the agent again.";
  }
  backend.RunAlert(result);
}

void showConnectedActions() {
  // With no backend installed, nothing is shown and the agent is left unchanged.
  if (window::Backend* b = window::Current()) showConnectedActions(*b, thisAppsConnectedActions());
}

}  // namespace setupapp
