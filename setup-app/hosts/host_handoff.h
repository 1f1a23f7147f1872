#pragma once
// From an approved host intent to a working coding client on this Mac:
// returning to approved cloud capacity, using an assigned model connection,
// and waiting for an installation to become ready before the one-time team
// setup code goes to the organisation-model setup of the chosen client.
// Every dialog is a modal alert; failures are thrown to the host selection,
// which shows them.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/keychain/keychain.h"
#include "platform/window/window.h"
#include "setup-app/hosts/host_intent.h"

namespace setupapp {

// What the host selection hands on to once it has an approved intent: the
// two continuations (true when the flow is finished, connected or
// cancelled; false to go on choosing) and the wait for an installation that
// ends with a coding client's team setup (client: the one already chosen,
// or none for the owner to pick).
struct HostHandOff {
  std::function<bool(const HostInstallSession& install, const base::json::Value& status)> chooseCloudReturn;
  std::function<bool(const HostInstallSession& install, const base::json::Value& status)> chooseAssignedHost;
  std::function<void(const HostInstallSession& install, const std::optional<std::string>& client)>
      finishHostClientSetup;
};

struct HostHandOffSetup {
  window::Backend* backend = nullptr;
  keychain::Store* keychain = nullptr;  // the pending-setup item's
  // The organisation-model setup of the client with the code handed to it;
  // it shows its own results and never fails.
  std::function<void(const std::string& client, const std::string& code)> teamSetup;
};

bool chooseCloudReturn(const HostHandOffSetup& setup, const HostInstallSession& install,
                       const base::json::Value& status);
bool chooseAssignedHost(const HostHandOffSetup& setup, const HostInstallSession& install,
                        const base::json::Value& status);
// Checks the installation until it is ready (or the owner closes the wait),
// then asks for the client, spends the one-time code and runs the client's
// team setup with it.
void finishHostClientSetup(const HostHandOffSetup& setup, const HostInstallSession& install,
                           const std::optional<std::string>& client);

// The three bound to one setup.
HostHandOff hostHandOff(HostHandOffSetup setup);
// This app's: the team setup of the clients on this Mac.
HostHandOff defaultHostHandOff(window::Backend& backend, keychain::Store& keychain);

}  // namespace setupapp
