#pragma once
// The part that the connect flows for the model on this Mac share: the
// device they are for, its page in the browser, the readiness wait, the
// one-time setup code, the project folder, the exchange of the code for a
// device grant with its reply checked, and the grant's credential removed
// again when the connection fails.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/clients/readiness.h"
#include "setup-app/core/transport.h"

namespace window {
class Backend;
class ProgressWindow;
}

namespace setupapp {

// One client's part in it.
struct DeviceExchange {
  // The word of the client's device page, readiness and exchange paths
  // ("claude-code", "opencode", "pi") and its name in the readiness window.
  std::string client;
  std::string label;
  std::string statePath;  // the device agent's state file
  ReadinessTiming readiness;
  ClaudeTransport::Timeouts transport;
  // Asked once the service is ready, before the code; false ends the flow.
  std::function<bool()> beforeCode;
  // The code alert. The code must have the form of a device setup code
  // ("olh_setup_", at most 127 characters).
  std::string codeTitle, codeText, codePlaceholder;
  std::string folderMessage;
  // Run on the chosen folder before the code is spent; false ends the flow.
  std::function<bool(const std::string& project)> beforeExchange;
  // The failure of a reply without one of its five strings, with a token
  // that does not begin with its prefix ("" takes any) or that no Keychain
  // item may hold, or with a model holding a control character.
  std::string incomplete;
  std::string tokenPrefix, refreshPrefix;
};

// What the owner chose and the exchange gave.
struct DeviceAccess {
  std::string device, agentToken;
  std::string project;
  std::string grant, token, refresh, expires, model;
  std::optional<base::json::Value> compatibility;  // as the reply had it
};

// Runs it up to the checked reply; nothing when the owner ended the flow.
// Throws ClaudeSetupFailure (the owner's text) or PlatformFailure.
std::optional<DeviceAccess> exchangeDeviceSetupCode(window::Backend& backend, const DeviceExchange& how);

// Removes the credential a connection stored for the grant once the
// connection failed: the grant is of no use without its project. A failure
// of the removal is dropped, so the owner is shown the one that stopped the
// flow, not the clean-up's.
void removeDeviceCredential(const std::string& grant, const CredentialServices& credentials) noexcept;

// What a connect flow shows when it stopped on a failure that has no text
// for the owner.
inline constexpr const char* kConnectFallback = "Existing project settings were preserved.";

// The window these flows show while they work after the code is spent: a
// title, 450 x 100 points, and the text in a label at (15, 35) 425 x 40.
std::unique_ptr<window::ProgressWindow> showConnectProgress(window::Backend& backend, const std::string& title,
                                                            const std::string& text);

}  // namespace setupapp
