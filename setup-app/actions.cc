/*
 * Fills MainWindowActions with lambdas that forward to the setup app's flow functions, so the main
 * window reaches each flow only through these std::function members. Most lambdas pass their
 * arguments straight through. showHostSelection alone gathers its dependencies first: the current
 * window backend and the user keychain, from which it also builds the default host hand-off.
 */
#include "setup-app/actions.h"

#include "platform/keychain/keychain.h"
#include "platform/window/window.h"
#include "setup-app/update/app_update.h"
#include "setup-app/background_agent.h"
#include "setup-app/clients/claude/claude_connection.h"
#include "setup-app/clients/opencode/opencode_connection.h"
#include "setup-app/clients/pi/pi_connection.h"
#include "setup-app/clients/team_setup.h"
#include "setup-app/enrolment.h"
#include "setup-app/hosts/host_selection.h"
#include "setup-app/update/update_confirmation.h"

namespace setupapp {

MainWindowActions defaultMainWindowActions() {
  MainWindowActions a;
  // code is taken by reference so that the enrolment flow can empty the caller's claim-code field.
  a.refreshDevice = [](bool existing, std::string& code, const std::string& name, const std::string& statusURL) {
    refreshDevice(existing, code, name, statusURL);
  };
  a.openOlvenrayConnections = [](bool claim) { openOlvenrayConnections(claim); };
  a.showConnectedActions = [] { showConnectedActions(); };
  a.finishPendingMacUpdate = [](const base::ContextPtr& ctx) -> std::optional<std::string> {
    return finishPendingMacUpdate(ctx);
  };
  a.fetchMacRelease = [](const base::ContextPtr& ctx) -> std::optional<MacRelease> { return fetchMacRelease(ctx); };
  a.updateAvailable = [](const MacRelease& release) { return updateAvailable(release); };
  a.runMacUpdate = [](const MacRelease& release) { runMacUpdate(release); };
  a.showHostSelection = [] {
    window::Backend* backend = window::Current();
    // With no backend installed, no selection opens and the keychain is never opened.
    if (backend == nullptr) return;
    auto keychain = keychain::UserKeychain();
    // The backend and the keychain are passed as raw pointers and also by reference to
    // defaultHostHandOff; the keychain holder is a local of this lambda and goes when it returns.
    showHostSelection({backend, keychain.get(), defaultHostHandOff(*backend, *keychain)});
  };
  a.showClaudeModelRefresh = [] { showClaudeModelRefresh(); };
  a.showClaudeSetup = [] { showClaudeSetup(); };
  // The client string is passed on unchecked.
  a.showTeamSetup = [](const std::string& client) { showTeamSetup(client); };
  a.showOpenCodeSetup = [] { showOpenCodeSetup(); };
  a.showPiSetup = [] { showPiSetup(); };
  return a;
}

}  // namespace setupapp
