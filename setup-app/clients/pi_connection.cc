/*
 * Runs one interactive client connection for this Mac's device. ConnectPi opens the device's page
 * in the browser, waits for readiness, asks for a setup code and a project folder, exchanges the
 * code for a grant and tokens, stores them, then qualifies the client under a progress window and
 * writes the project's configuration. showPiSetup turns a finished run or any exception into one
 * alert, and shows nothing when the owner ends the flow. The progress window travels by reference
 * so the outer function can close it after a normal return. thisAppsPiConnection fills a
 * PiConnection with this app's defaults.
 */
#include "setup-app/clients/pi_connection.h"

#include <memory>

#include "base/service.h"
#include "platform/system/process.h"
#include "platform/window/window.h"
#include "setup-app/clients/contract.h"
#include "setup-app/clients/pi_configuration.h"
#include "setup-app/clients/pi_qualification.h"
#include "setup-app/clients/setup_code.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

namespace {

// Passed to setupCodeWithin with the "olh_setup_" prefix, so a longer code is refused before any
// request is sent.
constexpr size_t kSetupCodeLimit = 127;  // characters

const char* const kBadCode = "Enter a current setup code from Olvenray.";
const char* const kIncomplete = "Olvenray returned incomplete Pi access.";
const char* const kFallback = "Existing project settings were preserved.";

std::string RequiredString(const base::json::Value& reply, const char* key) {
  auto it = reply.find(key);
  // A missing key or a non-string value makes the whole reply incomplete, so no credential is
  // stored from a partial reply.
  if (it == reply.end() || !it->is_string()) throw ClaudeSetupFailure(kIncomplete);
  return it->get<std::string>();
}

// The success alert's text, or nothing when the owner ended the flow. The
// progress window, once shown, is left to the caller to order out.
std::optional<std::string> ConnectPi(window::Backend& backend, const PiConnection& c,
                                     std::unique_ptr<window::ProgressWindow>& progress) {
  const AgentState state = connectedDevice(c.statePath);
  const std::string& device = state.deviceID;
  const std::string& agentToken = state.agentToken;

  backend.OpenURL(base::ServiceBaseURL() + "/connections/dedicated-hardware/devices/" + device + "/pi", nullptr);
  // False means the owner pressed Close; the flow ends with no alert.
  if (!awaitClientReadiness(backend, device, agentToken, "pi", "Pi", c.readiness)) return std::nullopt;

  const std::optional<std::string> code =
      askSetupCode(backend, "Authorize Pi in Olvenray",
                   "Paste the fresh five-minute setup code, then choose the project to configure.");
  // Cancelling the code dialog or the folder choice ends the flow before the code is exchanged, so
  // the code stays unspent.
  if (!code) return std::nullopt;
  if (!setupCodeWithin(*code, "olh_setup_", kSetupCodeLimit)) throw ClaudeSetupFailure(kBadCode);

  std::optional<std::string> project = backend.ChooseFolder(window::FolderRequest{});
  if (!project || project->empty()) return std::nullopt;

  ClaudeTransport exchange;
  exchange.timeouts = c.transport;
  const base::json::Value reply =
      exchange.post("/device-agent/v1/devices/" + device + "/pi/exchange", agentToken, base::json::Value{{"code", *code}});
  const std::string grant = RequiredString(reply, "grant_id");
  const std::string token = RequiredString(reply, "token");
  const std::string refresh = RequiredString(reply, "refresh_token");
  const std::string expires = RequiredString(reply, "access_expires_at");
  const std::string model = RequiredString(reply, "model");
  std::optional<base::json::Value> compatibility;
  // An absent compatibility member reaches ClientContract as nullopt.
  if (auto it = reply.find("compatibility"); it != reply.end()) compatibility = *it;
  ClientContract contract(compatibility, model, "pi");

  // Stored before the try, but the catch below calls claudeKey again for the same grant with no
  // tokens and true.
  claudeKey(grant, token, refresh, expires, false, c.credentials);
  PiQualification qualification(std::move(contract), device, grant, agentToken);
  qualification.transport = c.transport;
  if (c.agentVersion) qualification.agentVersion = *c.agentVersion;
  try {
    qualification.clientVersion = piClientVersion(c.tools);

    window::ProgressSpec working;
    working.title = "Verifying Pi";
    working.text = "Checking the Olvenray model, tools, streaming and a disposable coding workflow\u2026";
    working.content = {450, 100};
    working.label = {15, 35, 425, 40};
    // Assigned to the caller's pointer so showPiSetup can close it after a normal return.
    progress = backend.ShowProgress(working);

    qualification.gateway(token, model);
    // Each named check is handed to qualification.run, so report() covers every check that was
    // started.
    c.verify(
        token, model,
        [&qualification](const std::string& check, const std::function<void()>& body) {
          qualification.run(check, body);
        },
        c.workflow);
    qualification.report();
    // The project's settings are written last, only after report() has returned.
    configurePiVSCode(*project, c.directory(grant), c.executable, grant, model, false);
  } catch (...) {
    // The service learns how far the qualification came, also when the
    // report itself failed; the grant is of no use without its project. The
    // owner is shown the failure that stopped the flow, not the clean-up's.
    if (progress) {
      progress->Close();
      progress.reset();
    }
    // A failing report is swallowed so the rethrow below carries the failure that stopped the
    // flow.
    try {
      qualification.report();
    } catch (...) {
    }
    try {
      claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, true, c.credentials);
    } catch (...) {
    }
    throw;
  }
  // The alert ends with a cd into the quoted project and the quoted executable followed by the
  // local mode, the grant and the model.
  return "Olvenray verified " + model + ", Pi " + qualification.clientVersion +
         ", tools, streaming and the disposable coding workflow. Close the existing Pi tab and run Pi: Open in VS "
         "Code for this project. Credentials stay in Keychain. To start Pi in a terminal:\n\ncd \"" +
         *project + "\"\n\"" + c.executable + "\" " + kLocalPiMode + " " + grant + " " + model;
}

}  // namespace

PiConnection thisAppsPiConnection() {
  PiConnection c;
  auto state = agentStatePath();
  // An empty path when agentStatePath fails.
  c.statePath = state.ok() ? *state : "";
  c.executable = platform::SelfExecutable();
  c.tools = defaultCodingTools();
  c.credentials = defaultCredentialServices();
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
    // After a failure inside the try, ConnectPi has already closed and reset the window.
    if (progress) progress->Close();
    if (!connected) return;
    alert.message = "Pi verified and connected";
    alert.informative = *connected;
  } catch (const ClaudeSetupFailure& f) {
    alert.message = "Pi setup did not finish";
    alert.informative = f.message;
  } catch (...) {
    alert.message = "Pi setup did not finish";
    alert.informative = kFallback;
  }
  backend.RunAlert(alert);
}

void showPiSetup() {
  // Without a current backend nothing is shown.
  if (window::Backend* b = window::Current()) showPiSetup(*b, thisAppsPiConnection());
}

}  // namespace setupapp
