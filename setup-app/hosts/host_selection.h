#pragma once
// Choosing a model host for this Mac's coding clients ("Choose model host"
// in the coding-tool menu): a host intent approved in the browser, the
// pending installation offered back, the continuations, the capacity the
// owner needs, the qualified hosts, a preview of one and the installation
// review in the browser. Every dialog is a modal alert; every failure ends
// in one alert, "Host selection did not finish".
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/keychain/keychain.h"
#include "platform/window/window.h"
#include "setup-app/hosts/host_handoff.h"
#include "setup-app/hosts/host_intent.h"

namespace setupapp {

struct HostSelectionSetup {
  window::Backend* backend = nullptr;
  keychain::Store* keychain = nullptr;  // the pending-setup item's
  HostHandOff handOff;
};

void showHostSelection(const HostSelectionSetup& setup);

// The capacity form: the demand object, or nothing when cancelled or not
// filled in as asked.
std::optional<base::json::Value> requestedHostDemand(window::Backend& backend);
// The host picker: the chosen target, or nothing (no target qualified and
// the summary shown, the capacity page opened, or cancelled).
std::optional<HostSelectionTarget> chooseHostConfiguration(window::Backend& backend, const base::json::Value& hosts,
                                                           const std::optional<std::string>& capacityURL);
// Why no host qualifies, host by host and option by option.
void showHostOptions(window::Backend& backend, const base::json::Value& hosts,
                     const std::optional<std::string>& capacityURL);
// The access scope, then the installation review in the browser and the
// hand-off.
void reviewHostInstallation(const HostSelectionSetup& setup, const HostInstallSession& install,
                            const HostSelectionTarget& target);

}  // namespace setupapp
