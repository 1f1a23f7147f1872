/*
 * Connects Pi to the model on this Mac and reports the result in one alert. ConnectPi exchanges
 * the setup code, stores the device credential, and builds a PiQualification that runs the gateway
 * checks and the disposable workflow and reports them to the service. Only after a successful
 * report are the grant's Pi folder and the project's VS Code wrapper written. On any failure it
 * closes the progress window, reports how far the checks came and removes the credential.
 * showPiSetup owns the progress window and maps success, setup failures and all other errors to
 * alerts.
 */
#include "setup-app/clients/pi/pi_connection.h"

#include <memory>

#include "platform/system/process.h"
#include "platform/window/window.h"
#include "setup-app/clients/contract.h"
#include "setup-app/clients/device_exchange.h"
#include "setup-app/clients/pi/pi_configuration.h"
#include "setup-app/clients/pi/pi_qualification.h"
#include "setup-app/clients/start_lines.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

namespace {

// The success alert's text, or nothing when the owner ended the flow. The
// progress window, once shown, is left to the caller to order out.
std::optional<std::string> ConnectPi(window::Backend& backend, const PiConnection& c,
                                     std::unique_ptr<window::ProgressWindow>& progress) {
  const std::optional<DeviceAccess> access = exchangeDeviceSetupCode(
      backend, {.client = "pi",
                .label = "Pi",
                .statePath = c.statePath,
                .readiness = c.readiness,
                .transport = c.transport,
                .codeTitle = "Authorize Pi in Olvenray",
                .codeText = "Paste the fresh five-minute setup code, then choose the project to configure.",
                .incomplete = "Olvenray returned incomplete Pi access."});
  // An empty result means the owner ended the exchange; nothing has been stored at this point.
  if (!access) return std::nullopt;
  const std::string& grant = access->grant;
  const std::string& token = access->token;
  const std::string& model = access->model;
  ClientContract contract(access->compatibility, model, "pi");

  // From here on, every failure must remove this credential, which the catch below does.
  claudeKey(grant, token, access->refresh, access->expires, false, c.credentials);
  PiQualification qualification(std::move(contract), access->device, grant, access->agentToken);
  qualification.transport = c.transport;
  if (c.agentVersion) qualification.agentVersion = *c.agentVersion;
  try {
    // Reading the client version inside the try means a missing Pi also triggers the report and
    // the credential removal.
    qualification.clientVersion = piClientVersion(c.tools);

    // The progress window is handed out through the reference so that the caller can close it
    // after a success.
    progress = showConnectProgress(
        backend, "Verifying Pi",
        "Checking the Olvenray model, tools, streaming and a disposable coding workflow\u2026");

    qualification.gateway(token, model);
    // The runner routes each named check of the workflow through qualification.run, so the report
    // can show every check's outcome.
    c.verify(
        token, model,
        [&qualification](const std::string& check, const std::function<void()>& body) {
          qualification.run(check, body);
        },
        c.workflow);
    qualification.report();
    // Project files are written only after the checks have passed and the report has been sent.
    configurePiVSCode(access->project, c.directory(grant), c.executable, grant, model, false);
  } catch (...) {
    // The service learns how far the qualification came, also when the
    // report itself failed.
    if (progress) {
      progress->Close();
      // After the reset the caller sees no window, so it is closed only once.
      progress.reset();
    }
    try {
      // A second report after a failed first one is allowed; its own failure is swallowed so the
      // original error reaches the alert.
      qualification.report();
    } catch (...) {
    }
    removeDeviceCredential(grant, c.credentials);
    throw;
  }
  return "Olvenray verified " + model + ", Pi " + qualification.clientVersion +
         ", tools, streaming and the disposable coding workflow. Close the existing Pi tab and run Pi: Open in VS "
         "Code for this project. Credentials stay in Keychain. To start Pi in a terminal:\n\n" +
         pastedStartLines(access->project, c.executable, kLocalPiMode, {grant, model});
}

}  // namespace

PiConnection thisAppsPiConnection() {
  PiConnection c;
  auto state = agentStatePath();
  c.statePath = state.ok() ? *state : "";
  c.executable = platform::SelfExecutable();
  c.tools = defaultCodingTools();
  c.credentials = defaultCredentialServices();
  // The lambda wraps piDirectory so tests can give another folder.
  c.directory = [](const std::string& grant) { return piDirectory(grant); };
  c.workflow = defaultPiWorkflow();
  c.verify = verifyPiClient;
  return c;
}

void showPiSetup(window::Backend& backend, const PiConnection& c) {
  window::AlertSpec alert;
  std::unique_ptr<window::ProgressWindow> progress;
  try {
    const std::optional<std::string> connected = ConnectPi(backend, c, progress);
    // The window is closed before the cancel check, so it closes on a quiet cancel too.
    if (progress) progress->Close();
    if (!connected) return;
    alert.message = "Pi verified and connected";
    alert.informative = *connected;
  } catch (const ClaudeSetupFailure& f) {
    alert.message = "Pi setup did not finish";
    alert.informative = f.message;
  } catch (...) {
    alert.message = "Pi setup did not finish";
    alert.informative = kConnectFallback;
  }
  backend.RunAlert(alert);
}

void showPiSetup() {
  if (window::Backend* b = window::Current()) showPiSetup(*b, thisAppsPiConnection());
}

}  // namespace setupapp
