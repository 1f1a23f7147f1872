/*
 * Runs the OpenCode connect flow and reports it to the owner. ConnectOpenCode opens the device's
 * page, waits for readiness, takes the setup code and a project folder, and checks the folder's
 * editor settings. It then exchanges the code for a grant, stores the grant's credential and
 * writes the project, removing the credential again if the write fails. showOpenCodeSetup turns
 * the outcome into one alert and can open a terminal launcher for the project. The parameterless
 * overload uses the current window backend and this app's own connection.
 */
#include "setup-app/clients/opencode_connection.h"

#include <memory>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "base/service.h"
#include "platform/system/process.h"
#include "platform/window/window.h"
#include "setup-app/clients/opencode_project.h"
#include "setup-app/clients/setup_code.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

namespace {

// Upper bound handed to setupCodeWithin together with the required "olh_setup_" prefix.
constexpr size_t kSetupCodeLimit = 127;  // characters

const char* const kBadCode = "Enter a current setup code from Olvenray.";
const char* const kIncomplete = "Olvenray returned incomplete OpenCode access.";
const char* const kFallback = "Existing project settings were preserved.";

// A missing key and a non-string value both throw the incomplete-access failure; for example, a
// reply holding "token": 5 stops the flow here.
std::string RequiredString(const base::json::Value& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) throw ClaudeSetupFailure(kIncomplete);
  return it->get<std::string>();
}

// The connection up to the written project files; the project folder when
// it was made, nothing when the owner ended the flow.
std::optional<std::string> ConnectOpenCode(window::Backend& backend, const OpenCodeConnection& c) {
  (void)openCodeExecutable(c.tools);  // only that it is installed
  // The device ID and agent token read here address both the readiness wait and the later code
  // exchange.
  const AgentState state = connectedDevice(c.statePath);
  const std::string& device = state.deviceID;
  const std::string& agentToken = state.agentToken;

  backend.OpenURL(base::ServiceBaseURL() + "/connections/dedicated-hardware/devices/" + device + "/opencode", nullptr);
  // A false result means the owner ended the wait, so the flow stops quietly without an alert.
  if (!awaitClientReadiness(backend, device, agentToken, "opencode", "OpenCode", c.readiness)) return std::nullopt;

  const std::optional<std::string> code =
      askSetupCode(backend, "Authorize OpenCode in Olvenray",
                   "Paste the fresh five-minute setup code, then choose the project to configure.");
  if (!code) return std::nullopt;
  // A pasted code that fails the prefix or length check is not treated as a cancel: it throws, so
  // the owner is told to enter a current code.
  if (!setupCodeWithin(*code, "olh_setup_", kSetupCodeLimit)) throw ClaudeSetupFailure(kBadCode);

  std::optional<std::string> project = backend.ChooseFolder(window::FolderRequest{});
  // An empty folder path counts as a cancel, the same as no choice at all.
  if (!project || project->empty()) return std::nullopt;

  // The VS Code settings are checked before the code is spent.
  const base::json::Value editor =
      openCodeEditorSettings(readOpenCodeEditorSettings(base::JoinPath(*project, ".vscode/settings.json")), *project);

  // The exchange happens only after every local check has passed, because it spends the one-time
  // code.
  ClaudeTransport exchange;
  exchange.timeouts = c.transport;
  const base::json::Value reply = exchange.post("/device-agent/v1/devices/" + device + "/opencode/exchange",
                                                agentToken, base::json::Value{{"code", *code}});
  const std::string grant = RequiredString(reply, "grant_id");
  const std::string token = RequiredString(reply, "token");
  const std::string refresh = RequiredString(reply, "refresh_token");
  const std::string expires = RequiredString(reply, "access_expires_at");
  const std::string model = RequiredString(reply, "model");
  std::optional<base::json::Value> compatibility;
  // Compatibility is optional and is passed on in whatever JSON form the reply gives it.
  if (auto it = reply.find("compatibility"); it != reply.end()) compatibility = *it;

  const base::json::Value settings = localOpenCodeSettings(
      readOpenCodeSettings(base::JoinPath(*project, "opencode.json")), model, compatibility);

  // The credential is stored before the project is written, so a write failure needs the clean-up
  // below.
  claudeKey(grant, token, refresh, expires, false, c.credentials);
  try {
    configureOpenCodeProject(*project, grant, settings, editor, c.home);
  } catch (...) {
    // The grant is of no use without its project; the owner is shown why the
    // project was not written, not how the clean-up went.
    try {
      // The same call with only the grant and the true flag undoes the stored credential; its own
      // failure is swallowed so the original exception is the one rethrown.
      claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, true, c.credentials);
    } catch (const std::exception&) {
    }
    throw;
  }
  return project;
}

}  // namespace

// A state path that cannot be resolved is left empty instead of failing here; readiness and
// transport keep their default values.
OpenCodeConnection thisAppsOpenCodeConnection() {
  OpenCodeConnection c;
  auto state = agentStatePath();
  c.statePath = state.ok() ? *state : "";
  c.home = currentHomeDirectory();
  c.executable = platform::SelfExecutable();
  c.tools = defaultCodingTools();
  c.credentials = defaultCredentialServices();
  return c;
}

// The project is assigned only when ConnectOpenCode returns, so after any exception it stays empty
// and only the failure text is shown.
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
    alert.informative = kFallback;
  }
  if (project) {
    // Every word the owner may paste into a shell is quoted for it, so no
    // folder name can turn into a command.
    const std::string quoted = openCodeShellQuote(*project);
    alert.buttons = {"Open OpenCode in Terminal", "Done"};
    alert.message = "OpenCode project authorization saved";
    alert.informative =
        "Project authorization was updated. Close the old OpenCode tab and open a new one in VS Code; an "
        "already-running session keeps its previous authorization. Existing providers were preserved and credentials "
        "remain in Keychain. You can also start it with:\n\ncd " +
        quoted + "\n" + openCodeShellQuote(c.executable) + " " + kProjectOpenCodeMode + " " + quoted;
  }
  // Any reply other than 1000, or a flow that did not finish, ends here without opening anything.
  if (backend.RunAlert(alert) != 1000 || !project) return;
  bool opened = false;
  try {
    // A thrown launcher error is handled the same as a false result, leading to the fallback
    // alert.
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
  // Does nothing when no window backend is current.
  if (window::Backend* b = window::Current()) showOpenCodeSetup(*b, thisAppsOpenCodeConnection());
}

}  // namespace setupapp
