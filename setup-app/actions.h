#pragma once
// The flows the main window opens.
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "setup-app/update/mac_release.h"

namespace setupapp {

struct MainWindowActions {
  // Device enrolment: claim (not existing) or refresh (existing). code is
  // the claim-code field's text, which enrolment empties.
  std::function<void(bool existing, std::string& code, const std::string& name, const std::string& statusURL)>
      refreshDevice;
  std::function<void(bool claim)> openOlvenrayConnections;
  std::function<void()> showConnectedActions;
  // Start-up checks; they run on a background thread, on the window's
  // context, which closing the window ends.
  std::function<std::optional<std::string>(const base::ContextPtr&)> finishPendingMacUpdate;
  std::function<std::optional<MacRelease>(const base::ContextPtr&)> fetchMacRelease;  // may throw: no release
  std::function<bool(const MacRelease&)> updateAvailable;
  std::function<void(const MacRelease&)> runMacUpdate;
  // The coding-tool menu's flows.
  std::function<void()> showHostSelection;
  std::function<void()> showClaudeModelRefresh;
  std::function<void()> showClaudeSetup;
  std::function<void(const std::string& client)> showTeamSetup;  // "claude_code", "opencode", "pi"
  std::function<void()> showOpenCodeSetup;
  std::function<void()> showPiSetup;
};

// The flows of this build.
MainWindowActions defaultMainWindowActions();

}  // namespace setupapp
