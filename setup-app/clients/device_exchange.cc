/*
 * Runs the device connect flow that several clients share. It reads the agent state for the device
 * and its token, opens the client's device page, waits for readiness, asks for the setup code and
 * a project folder, then posts the code to the exchange path and checks each field of the reply.
 * Each owner step or hook that gives nothing or false ends the flow with nullopt, while a
 * malformed code or reply throws. Also removes a grant's credential with its failures ignored, and
 * builds the progress window.
 */
#include "setup-app/clients/device_exchange.h"

#include "base/service.h"
#include "platform/window/window.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/setup_code.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// The length limit passed to acceptableSetupCode together with the "olh_setup_" prefix.
constexpr size_t kSetupCodeLimit = 127;  // characters

// Returns the member or throws the incomplete failure when StringMember gives null or the value
// does not begin with prefix; rfind(prefix, 0) matches only at position 0, and an empty prefix
// matches any string.
std::string Required(const base::json::Value& reply, const char* key, const std::string& incomplete,
                     const std::string& prefix = "") {
  const std::string* value = base::json::StringMember(reply, key);
  if (value == nullptr || value->rfind(prefix, 0) != 0) throw ClaudeSetupFailure(incomplete);
  return *value;
}

}  // namespace

std::optional<DeviceAccess> exchangeDeviceSetupCode(window::Backend& backend, const DeviceExchange& how) {
  const AgentState state = connectedDevice(how.statePath);
  DeviceAccess a;
  a.device = state.deviceID;
  a.agentToken = state.agentToken;

  backend.OpenURL(base::ServiceBaseURL() + "/connections/dedicated-hardware/devices/" + a.device + "/" + how.client,
                  nullptr);
  if (!awaitClientReadiness(backend, a.device, a.agentToken, how.client, how.label, how.readiness)) {
    return std::nullopt;
  }
  if (how.beforeCode && !how.beforeCode()) return std::nullopt;

  const std::optional<std::string> code = askSetupCode(backend, how.codeTitle, how.codeText, how.codePlaceholder);
  if (!code) return std::nullopt;
  // The code is checked before the folder is asked for, so a malformed code fails without a folder
  // dialog.
  if (!acceptableSetupCode(*code, "olh_setup_", kSetupCodeLimit)) {
    throw ClaudeSetupFailure("Enter a current setup code from Olvenray.");
  }

  window::FolderRequest choose;
  choose.message = how.folderMessage;
  const std::optional<std::string> project = backend.ChooseFolder(choose);
  // An empty path ends the flow just as a cancelled dialog does.
  if (!project || project->empty()) return std::nullopt;
  a.project = *project;
  // Runs before the post, so refusing here leaves the setup code unspent.
  if (how.beforeExchange && !how.beforeExchange(a.project)) return std::nullopt;

  ClaudeTransport exchange;
  exchange.timeouts = how.transport;
  const base::json::Value reply = exchange.post("/device-agent/v1/devices/" + a.device + "/" + how.client + "/exchange",
                                                a.agentToken, base::json::Value{{"code", *code}});
  // Checked in order, so the first missing or wrongly prefixed field throws and the later ones are
  // never read.
  a.grant = Required(reply, "grant_id", how.incomplete);
  a.token = Required(reply, "token", how.incomplete, how.tokenPrefix);
  a.refresh = Required(reply, "refresh_token", how.incomplete, how.refreshPrefix);
  a.expires = Required(reply, "access_expires_at", how.incomplete);
  a.model = Required(reply, "model", how.incomplete);
  // The model goes into settings files, launch arguments and the
  // environment, none of which can carry a control character.
  if (!storableToken(a.token) || !storableToken(a.refresh) || holdsControlCharacter(a.model)) {
    throw ClaudeSetupFailure(how.incomplete);
  }
  // Copied as the reply had it when present; otherwise compatibility stays empty.
  if (auto it = reply.find("compatibility"); it != reply.end()) a.compatibility = *it;
  return a;
}

void removeDeviceCredential(const std::string& grant, const CredentialServices& credentials) noexcept {
  try {
    // Remove mode, with no tokens or expiry.
    claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, true, credentials);
  } catch (...) {
  }
}

std::unique_ptr<window::ProgressWindow> showConnectProgress(window::Backend& backend, const std::string& title,
                                                            const std::string& text) {
  window::ProgressSpec working;
  working.title = title;
  working.text = text;
  // Window 450 x 100 with the label at (15, 35), 425 x 40, inside it.
  working.content = {450, 100};
  working.label = {15, 35, 425, 40};
  return backend.ShowProgress(working);
}

}  // namespace setupapp
