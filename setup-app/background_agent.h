#pragma once
// The device agent's LaunchAgent: its property list, loading, restarting
// and removing it through launchctl in the user's GUI domain, and the
// "Background controls" dialog that is the owner's switch for it.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace window {
class Backend;
}

namespace setupapp {

// launchctl with these arguments: its exit status, or an error when it could
// not be run at all.
using LaunchctlRunner = std::function<base::Result<int>(const std::vector<std::string>& args)>;

// Runs this build's launchctl through the app's child runner, its output
// dropped, and waits for it (the run loop turning meanwhile on the main
// thread); ctx's end stops it as its limit does. The form without a context
// is the owner's modal flows'.
base::Result<int> launchctl(const base::ContextPtr& ctx, const std::vector<std::string>& args);
base::Result<int> launchctl(const std::vector<std::string>& args);

// A launchctl status other than success, as the error of the domain
// "OlvenrayBackground" with that status as its code.
base::Error backgroundError(int status);
// The code of such an error; nothing for any other error.
std::optional<int> backgroundErrorCode(const base::Error& err);

// "gui/<uid>" and "gui/<uid>/com.olvenray.device-agent".
std::string guiDomain(uid_t uid);
std::string serviceTarget(const std::string& domain);

// The LaunchAgent's property list (XML) for the device agent at this path.
std::string launchAgentPropertyList(const std::string& agentPath);

// Every change of the LaunchAgent holds this lock from start to end.
std::recursive_mutex& serviceMutationLock();
// True until the owner stops the agent in this process; read under the lock.
bool startupRestartAllowed();

// What a change of the LaunchAgent works on.
struct LaunchAgent {
  std::string plistPath;  // ~/Library/LaunchAgents/<label>.plist
  uid_t uid = 0;          // the real user id: its GUI domain
  std::string agentPath;  // the device agent the property list starts
  LaunchctlRunner run;
};
// This app's: the user's home, real user id, the bundled device agent and
// this build's launchctl, run on ctx.
base::Result<LaunchAgent> thisAppsLaunchAgent(const base::ContextPtr& ctx);

// Enables (writes the property list, then starts or, with restart, restarts
// the agent) or disables (unloads the agent, then deletes the property
// list) under serviceMutationLock. Disabling clears startupRestartAllowed
// first, whatever happens next. The form without a context is the owner's
// modal flows'.
base::Error backgroundAgent(const base::ContextPtr& ctx, bool enable, bool restart = false);
base::Error backgroundAgent(bool enable, bool restart = false);
// The same with an explicit LaunchAgent, or an error finding this app's.
base::Error backgroundAgent(const std::function<base::Result<LaunchAgent>()>& agent, bool enable,
                            bool restart = false);

// Loads the agent when launchd does not know it, else kickstarts it (with
// -k when restart). A failed status is the "OlvenrayBackground" error.
base::Error startBackgroundService(const std::string& domain, const std::string& plistPath, bool restart,
                                   const LaunchctlRunner& run);

// What the dialog reads and calls.
struct ConnectedActions {
  std::string statusPath;  // the device agent's status record
  std::string statusURL;   // the Connections page
  std::function<base::Error(bool enable)> backgroundAgent;
};
// This app's: the default state path's status record, the service's
// Connections page and backgroundAgent.
ConnectedActions thisAppsConnectedActions();

// The background controls dialog: the agent's status line, enable, stop,
// or the Connections page.
void showConnectedActions(window::Backend& backend, const ConnectedActions& actions);
void showConnectedActions();

}  // namespace setupapp
