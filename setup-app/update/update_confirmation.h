#pragma once
// The post-update confirmation, a start-up check of the registered main
// window: it reports this app's version to the service and, after an update
// (the marker holds this version) or when the service does not know this
// version yet, restarts the background agent when the owner has not stopped
// it, and waits until the service confirms the new agent. One line for the
// main window, or nothing.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "setup-app/core/transport.h"

namespace setupapp {

struct UpdateConfirmation {
  std::optional<std::string> appVersion;  // the bundle's CFBundleShortVersionString
  std::string statePath;                  // the device agent's state file
  std::string markerPath;                 // the update marker
  std::string launchAgentPlist;           // only whether it exists counts
  // backgroundAgent with enable set; called under serviceMutationLock.
  std::function<base::Error(const base::ContextPtr& ctx, bool restart)> enableAgent;
  ClaudeTransport transport;
  std::chrono::milliseconds deadline{std::chrono::seconds(330)};  // for the confirmation
  double pollSeconds = 2;  // after each unconfirmed reply
};

// This app's: its version, the default state path, the marker beside it,
// its LaunchAgent and backgroundAgent.
UpdateConfirmation thisAppsUpdateConfirmation();

// Never fails: every failure is the returned line. Its waits count on ctx's
// clock; once ctx has ended it stops and returns nothing, the marker left
// for the next start. A restart it has begun runs to its end.
std::optional<std::string> finishPendingMacUpdate(const base::ContextPtr& ctx, UpdateConfirmation& confirmation);
std::optional<std::string> finishPendingMacUpdate(const base::ContextPtr& ctx);

// Whether an update-status reply confirms the expected version.
bool macUpdateConfirmed(const base::json::Value& reply, const std::string& expected);

}  // namespace setupapp
