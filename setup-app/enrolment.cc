/*
 * Runs the bundled device agent once to claim or refresh this Mac, and shows the outcome in
 * alerts. refreshDevice builds the agent's JSON input in one buffer that is wiped on exit, clears
 * the caller's claim code, runs the child under the enrolment's time limit, and judges success
 * only by a clean exit with status 0. It also builds the Connections page address and opens it in
 * the browser, with a fallback alert that can copy the address.
 */
#include "setup-app/enrolment.h"

#include <algorithm>

#include "base/json.h"
#include "base/service.h"
#include "platform/bundle/bundle.h"
#include "platform/window/window.h"
#include "product/product.h"
#include "setup-app/background_agent.h"
#include "setup-app/core/child_process.h"

namespace setupapp {

namespace {

// Overwritten before it is freed: it holds the claim code.
struct SecretText {
  std::string text;
  // Zeroes the bytes in place before the string's storage is released, so the claim code's JSON
  // does not linger in freed memory.
  ~SecretText() { std::fill(text.begin(), text.end(), '\0'); }
};

void showLaunchFailure(window::Backend& backend) {
  window::AlertSpec alert;
  alert.message = "Could not launch device setup";
  alert.informative = "Reinstall the signed Olvenray Device Agent package, then try again.";
  backend.RunAlert(alert);
}

void showSetupFailure(window::Backend& backend, bool existing, const std::string& statusURL) {
  window::AlertSpec alert;
  if (existing) {
    alert.message = "Device refresh could not finish";
    alert.informative =
        "Your saved registration was preserved. Olvenray could not finish updating this Mac\u2019s capabilities. "
        "View Connections to check device access, then reopen the Agent to retry. Opening Connections does not "
        "confirm a successful refresh.";
  } else {
    alert.message = "Setup could not finish";
    alert.informative =
        "Check your internet connection and device access in Connections, then reopen this app. If registration "
        "succeeded, reopening refreshes that device. Otherwise, generate a fresh claim code and try again.";
  }
  alert.buttons = {"View Connections", "Close"};
  // A return of 1000 is taken as the first button, "View Connections"; any other return just
  // closes the alert.
  if (backend.RunAlert(alert) == 1000) backend.OpenURL(statusURL, nullptr);
}

}  // namespace

Enrolment thisAppsEnrolment(const std::string& statusURL) {
  Enrolment e;
  e.agentPath = bundle::Bundle::Main().Executable("olvenray-device-agent");
  e.statusURL = statusURL;
  e.showConnectedActions = [] { showConnectedActions(); };
  return e;
}

void refreshDevice(window::Backend& backend, const Enrolment& enrolment, bool existing, std::string& code,
                   const std::string& name) {
  auto progress = backend.ShowProgress({"Olvenray Device Agent", "Connecting securely to Olvenray\u2026", {360, 100},
                                        {25, 40, 320, 25}});
  // Written straight into one buffer, so the code has no other copy.
  SecretText input;
  input.text.reserve(64 + 6 * (code.size() + name.size()));
  input.text = "{\"claim_code\":";
  // A refresh of an existing registration sends an empty claim code.
  base::json::AppendString(input.text, existing ? std::string_view() : std::string_view(code));
  input.text += ",\"display_name\":";
  base::json::AppendString(input.text, name);
  input.text += "}";
  // The caller's field is wiped and emptied before the agent starts, so only input.text still
  // holds the code.
  std::fill(code.begin(), code.end(), '\0');
  code.clear();

  ChildRun run;
  run.program.path = enrolment.agentPath;
  run.program.args = {product::kDeviceSetupMode};
  // Its messages are not shown: its output is drained and dropped.
  run.input = input.text;
  run.limit = enrolment.limit;
  auto ran = runChild(run);
  // The progress window is closed before any alert or follow-up is shown.
  progress->Close();
  if (!ran.ok()) {
    showLaunchFailure(backend);
    return;
  }
  // A run stopped at the limit counts as failed even if it reported status 0.
  if (!ran->killed && ran->exitCode == 0) {
    if (enrolment.showConnectedActions) enrolment.showConnectedActions();
    return;
  }
  showSetupFailure(backend, existing, enrolment.statusURL);
}

void refreshDevice(bool existing, std::string& code, const std::string& name, const std::string& statusURL) {
  // Without a current window backend, nothing runs and the code is left untouched.
  if (window::Backend* b = window::Current()) refreshDevice(*b, thisAppsEnrolment(statusURL), existing, code, name);
}

std::string connectionsAddress(bool claim) {
  std::string address = base::ServiceBaseURL() + "/connections/dedicated-hardware";
  if (claim) address += "?connect_device=1#claim-device";
  return address;
}

void openOlvenrayConnections(window::Backend& backend, bool claim) {
  const std::string address = connectionsAddress(claim);
  window::Backend* b = &backend;
  // The callback captures the backend by pointer, so the backend must outlive the browser's
  // answer.
  backend.OpenURL(address, [b, address](bool opened) {
    // A browser that took it is in front now; there is nothing to hide here.
    if (opened) return;
    window::AlertSpec alert;
    alert.message = "Could not open your browser";
    alert.informative = "Open this address in your browser to continue:\n\n" + address +
                        "\n\nYour device details are still in the Agent.";
    alert.buttons = {"Copy address", "Back"};
    if (b->RunAlert(alert) == 1000) b->SetPasteboard(address);
  });
}

void openOlvenrayConnections(bool claim) {
  if (window::Backend* b = window::Current()) openOlvenrayConnections(*b, claim);
}

}  // namespace setupapp
