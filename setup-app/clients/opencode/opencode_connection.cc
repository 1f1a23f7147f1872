/*
 * Runs the OpenCode connect flow and reports its outcome in alerts. ConnectOpenCode checks that
 * the tool is installed and exchanges the setup code through the shared device exchange. It then
 * stores the credential and writes the project files, taking the credential back out if the writes
 * throw. showOpenCodeSetup turns the result, or any exception, into an alert, and may then open a
 * Terminal launcher for the project.
 */
#include "setup-app/clients/opencode/opencode_connection.h"

#include <memory>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "platform/system/process.h"
#include "platform/window/window.h"
#include "setup-app/clients/device_exchange.h"
#include "setup-app/clients/opencode/opencode_project.h"
#include "setup-app/clients/start_lines.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

namespace {

// The connection up to the written project files; the project folder when
// it was made, nothing when the owner ended the flow.
std::optional<std::string> ConnectOpenCode(window::Backend& backend, const OpenCodeConnection& c) {
  (void)openCodeExecutable(c.tools);  // only that it is installed
  // Filled in by the beforeExchange callback with the project's updated editor settings, then
  // written together with the other project files.
  base::json::Value editor;
  const std::optional<DeviceAccess> access = exchangeDeviceSetupCode(
      backend,
      {.client = "opencode",
       .label = "OpenCode",
       .statePath = c.statePath,
       .readiness = c.readiness,
       .transport = c.transport,
       .codeTitle = "Authorize OpenCode in Olvenray",
       .codeText = "Paste the fresh five-minute setup code, then choose the project to configure.",
       // The VS Code settings are checked before the code is spent.
       .beforeExchange =
           [&](const std::string& project) {
             editor = openCodeEditorSettings(
                 readOpenCodeEditorSettings(base::JoinPath(project, ".vscode/settings.json")), project);
             return true;
           },
       .incomplete = "Olvenray returned incomplete OpenCode access."});
  // An ended flow is passed up as nullopt, with nothing stored here.
  if (!access) return std::nullopt;
  const std::string& project = access->project;
  const std::string& grant = access->grant;

  const base::json::Value settings = localOpenCodeSettings(
      readOpenCodeSettings(base::JoinPath(project, "opencode.json")), access->model, access->compatibility);

  // The credential is stored before the files that name its grant, so that a failing file write
  // can remove it again in the catch below.
  claudeKey(grant, access->token, access->refresh, access->expires, false, c.credentials);
  try {
    configureOpenCodeProject(project, grant, settings, editor, c.home);
  } catch (...) {
    // Removes the credential just stored, then rethrows so the caller shows the failure.
    removeDeviceCredential(grant, c.credentials);
    throw;
  }
  return project;
}

}  // namespace

OpenCodeConnection thisAppsOpenCodeConnection() {
  OpenCodeConnection c;
  auto state = agentStatePath();
  // A state path that cannot be found becomes "".
  c.statePath = state.ok() ? *state : "";
  c.home = currentHomeDirectory();
  c.executable = platform::SelfExecutable();
  c.tools = defaultCodingTools();
  c.credentials = defaultCredentialServices();
  return c;
}

void showOpenCodeSetup(window::Backend& backend, const OpenCodeConnection& c) {
  window::AlertSpec alert;
  std::optional<std::string> project;
  try {
    project = ConnectOpenCode(backend, c);
    if (!project) return;
  } catch (const ClaudeSetupFailure& f) {
    alert.message = "OpenCode setup did not finish";
    alert.informative = f.message;
  } catch (const std::exception&) {
    alert.message = "OpenCode setup did not finish";
    alert.informative = kConnectFallback;
  }
  if (project) {
    alert.buttons = {"Open OpenCode in Terminal", "Done"};
    alert.message = "OpenCode project authorization saved";
    alert.informative =
        "Project authorization was updated. Close the old OpenCode tab and open a new one in VS Code; an "
        "already-running session keeps its previous authorization. Existing providers were preserved and credentials "
        "remain in Keychain. You can also start it with:\n\n" +
        pastedStartLines(*project, c.executable, kProjectOpenCodeMode, {*project});
  }
  // Only a finished flow whose alert returned 1000 goes on to Terminal; a failure alert always
  // ends the flow here.
  if (backend.RunAlert(alert) != 1000 || !project) return;
  bool opened = false;
  try {
    // A throw while writing or opening the launcher counts as a failed open and leads to the alert
    // below.
    opened = backend.OpenFile(openCodeTerminalLauncher(*project, c.home));
  } catch (const std::exception&) {
  }
  if (opened) return;
  window::AlertSpec failed;
  failed.message = "Authorization saved; OpenCode did not open";
  failed.informative =
      "Open a new OpenCode tab in VS Code for this project. Existing sessions retain their old authorization.";
  backend.RunAlert(failed);
}

void showOpenCodeSetup() {
  // Does nothing when there is no current window backend.
  if (window::Backend* b = window::Current()) showOpenCodeSetup(*b, thisAppsOpenCodeConnection());
}

}  // namespace setupapp
