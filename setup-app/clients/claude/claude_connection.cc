/*
 * Connects a chosen project to the coding tool through a setup-code exchange, and later refreshes
 * a connected project's model. Connecting runs exchangeDeviceSetupCode, whose callbacks send the
 * owner to the browser and, once a folder is picked, read its settings and ask for consent. The
 * access returned becomes, in order, a stored credential, a private backup of the old file and the
 * saved new settings; the credential is removed if any later step throws. Refreshing reads the
 * grant back from apiKeyHelper, fetches that grant's compatibility and rewrites the model
 * settings. Both flows compare the file's bytes again just before saving.
 */
#include "setup-app/clients/claude/claude_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "platform/system/process.h"
#include "platform/window/window.h"
#include "product/product.h"
#include "setup-app/clients/contract.h"
#include "setup-app/clients/device_exchange.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

namespace {

// A settings file larger than 1 MiB is refused, not truncated.
constexpr size_t kSettingsLimit = 1048576;  // bytes of a project's settings

const char* const kSettingsFile = ".claude/settings.local.json";
// Shown for any failure other than a ClaudeSetupFailure, so platform error details never reach the
// alert.
const char* const kSetupFallback =
    "Setup could not finish safely. Existing project settings were preserved. Check access in Olvenray and retry.";
const char* const kRefreshFallback = "Review this project's access in Olvenray and retry.";
const char* const kIncompleteAccess = "Olvenray returned incomplete client access.";
const char* const kProjectUnreadable = "The project settings could not be read.";
const char* const kProjectLinks = "Symbolic links are not supported for project settings.";
const char* const kSettingsLinks = "Symbolic links are not supported for Claude Code settings.";
const char* const kAuthorizationChanged = "The project authorization changed. Refresh the project again.";

using base::IsLink;

// The chosen project must be a folder of its own, not a link to one or a
// file: settings are only ever written where the owner pointed.
void CheckProjectFolder(const std::string& folder, const char* links) {
  // lstat does not follow a final link, so a linked project folder is caught as a link and refused
  // with the caller's message.
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) throw PlatformFailure(base::ErrnoError("lstat", folder, errno));
  if (S_ISLNK(st.st_mode)) throw ClaudeSetupFailure(links);
  // Anything else that is not a folder is reported as ENOTDIR.
  if (!S_ISDIR(st.st_mode)) throw PlatformFailure(base::ErrnoError("open", folder, ENOTDIR));
}

// Trailing slashes are dropped first, so "/Users/me/proj/" gives "proj"; a lone "/" keeps its
// slash.
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return base::Basename(path);
}

void ShowAlert(window::Backend& backend, const std::string& message, const std::string& text) {
  window::AlertSpec alert;
  alert.message = message;
  alert.informative = text;
  backend.RunAlert(alert);
}

// The connect flow up to the written settings; false when the owner ended
// it. The progress window, once shown, is left to the caller to order out.
bool ConnectClaudeCode(window::Backend& backend, const ClaudeConnection& c,
                       std::unique_ptr<window::ProgressWindow>& progress) {
  // The consent callback fills file, settings and before, and they are used after the exchange
  // returns.
  std::string file;
  base::json::Value settings;
  std::optional<std::string> before;
  // Once the project is chosen: its settings as they are now, the owner's
  // consent, and the progress window while the code is spent.
  auto consent = [&](const std::string& folder) {
    // The folder is checked before any read, so a linked project fails before its settings are
    // touched.
    CheckProjectFolder(folder, kSettingsLinks);
    file = base::JoinPath(folder, kSettingsFile);
    settings = readClaudeSettings(file);
    // before keeps the exact bytes, which are compared again after the exchange to catch edits
    // made in the meantime.
    before = readClaudeSettingsBytes(file);

    window::AlertSpec confirm;
    confirm.message = "Connect Claude Code for this project?";
    confirm.informative =
        "Project: " + LastComponent(folder) +
        "\nUpdate .claude/settings.local.json to use this device through Olvenray. Existing permissions are "
        "preserved; previous settings are backed up privately. The renewable credential is stored in Keychain, and "
        "limits come from the approved plan. Coding-workflow and compaction qualification run separately and cannot "
        "block this connection.";
    confirm.buttons = {"Connect", "Cancel"};
    // Returning false here is the owner cancelling; nothing has been written yet.
    if (backend.RunAlert(confirm) != 1000) return false;

    progress = showConnectProgress(backend, "Connecting Claude Code",
                                   "Authorizing access and preparing safe project settings\u2026");
    return true;
  };
  // The exchange takes the owner through the browser prompt, the code entry and the folder choice,
  // and returns nothing when the flow ends early.
  const std::optional<DeviceAccess> found = exchangeDeviceSetupCode(
      backend,
      {.client = "claude-code",
       .label = "Claude Code",
       .statePath = c.statePath,
       .readiness = c.readiness,
       .transport = c.transport,
       .beforeCode =
           [&] {
             window::AlertSpec authorize;
             authorize.message = "Authorize access in your browser";
             authorize.informative =
                 "This device is ready for the client check. Review and authorize Claude Code access in Olvenray, "
                 "then generate a setup code. Continue here once you have the code.";
             authorize.buttons = {"I have a setup code", "Continue in browser"};
             return backend.RunAlert(authorize) == 1000;
           },
       .codeTitle = "Authorize Claude Code in Olvenray",
       .codeText = "Paste the fresh setup code you generated in Olvenray. This uses your coding trial; it does not "
                   "change the approved model.",
       .codePlaceholder = "One-time setup code",
       .folderMessage = "Choose the project to connect to Olvenray",
       .beforeExchange = consent,
       .incomplete = kIncompleteAccess,
       .tokenPrefix = "ol_client_",
       .refreshPrefix = "ol_refresh_"});
  if (!found) return false;
  const DeviceAccess& access = *found;
  // The contract and the new settings are built before any credential is stored, so a failure here
  // leaves nothing behind.
  const ClientContract contract(access.compatibility, access.model, "claude_code");
  (void)claudeClientVersion(c.tools);  // only that a recent one is installed
  const base::json::Value updated = claudeSettings(settings, access.grant, access.model, contract, c.executable);

  // From this store onward, every failure passes through the catch below, which removes the
  // credential again.
  claudeKey(access.grant, access.token, access.refresh, access.expires, false, c.credentials);
  try {
    (void)readClaudeSettings(file);
    const std::optional<std::string> after = readClaudeSettingsBytes(file);
    if (before != after) throw ClaudeSetupFailure("Settings changed during verification. Retry to preserve your changes.");
    // When before holds nothing, there is no old file to back up.
    if (before) {
      if (auto err = base::MkdirAll(c.backupDirectory, 0700)) throw PlatformFailure(err);
      // The grant passed the UUID check of the settings, so it names a file.
      const std::string backup = base::JoinPath(c.backupDirectory, access.grant + ".json");
      if (auto err = base::WriteFileAtomic(backup, *before, 0600)) {
        throw setupFailure(err, "Cannot back up existing settings; setup stopped.");
      }
    }
    // Saving is the last step, so a throw before it leaves the project's file as it was.
    saveClaudeSettings(updated, file);
  } catch (...) {
    // Nothing of this connection stays behind when it does not complete.
    removeDeviceCredential(access.grant, c.credentials);
    throw;
  }
  return true;
}

}  // namespace

ClaudeConnection thisAppsClaudeConnection() {
  ClaudeConnection c;
  // A path that cannot be found becomes an empty string, so building the connection itself does
  // not fail.
  auto state = agentStatePath();
  c.statePath = state.ok() ? *state : "";
  auto data = product::AgentDataDir();
  c.backupDirectory = data.ok() ? base::JoinPath(*data, "client-backups") : "";
  // The running executable is passed to claudeSettings when connecting, while refresh passes the
  // installed path.
  c.executable = platform::SelfExecutable();
  c.tools = defaultCodingTools();
  c.credentials = defaultCredentialServices();
  return c;
}

void showClaudeSetup(window::Backend& backend, const ClaudeConnection& connection) {
  std::unique_ptr<window::ProgressWindow> progress;
  std::string failure;
  try {
    // The progress window is closed on every way out, success or failure, before the result alert
    // is shown.
    const bool connected = ConnectClaudeCode(backend, connection, progress);
    if (progress) progress->Close();
    if (!connected) return;
    ShowAlert(backend, "Claude Code connected",
              "Restart Claude Code in this project. Olvenray renews short-lived access until authorization changes "
              "or the trial ends. Coding-workflow and compaction diagnostics remain separate from this connection.");
    return;
  } catch (const ClaudeSetupFailure& f) {
    // A ClaudeSetupFailure shows its own message; any other std::exception gets the fallback text.
    failure = f.message;
  } catch (const std::exception&) {
    failure = kSetupFallback;
  }
  if (progress) progress->Close();
  ShowAlert(backend, "Claude Code setup did not finish", failure);
}

void showClaudeSetup() {
  if (window::Backend* b = window::Current()) showClaudeSetup(*b, thisAppsClaudeConnection());
}

std::string readWholeSettingsFile(const std::string& path) {
  // One byte past the limit is enough to refuse an oversized file.
  auto bytes = base::ReadRegularFile(path, kSettingsLimit + 1, false);
  if (!bytes.ok()) throw PlatformFailure(bytes.error());
  return std::move(*bytes);
}

std::string connectedClaudeGrant(const base::json::Value& settings) {
  // Example: a helper made of the quoted installed executable, the key mode, a space and a UUID
  // yields that UUID; another executable, or a missing or non-string helper, fails the prefix
  // check.
  const std::string prefix = "\"" + std::string(kInstalledSetupExecutable) + "\" " + kClaudeKeyMode + " ";
  std::string helper;
  if (settings.is_object()) {
    auto it = settings.find("apiKeyHelper");
    if (it != settings.end() && it->is_string()) helper = it->get<std::string>();
  }
  if (helper.rfind(prefix, 0) != 0) throw ClaudeSetupFailure("Connect this Claude Code project through Olvenray first.");
  std::string grant = helper.substr(prefix.size());
  // The remainder must be a UUID, which also keeps it usable as a backup file name.
  if (!isUUID(grant)) throw ClaudeSetupFailure("This project's Olvenray authorization could not be read.");
  return grant;
}

base::json::Value refreshedClaudeModel(const base::json::Value& settings, const std::string& grant,
                                       const base::json::Value& compatibility) {
  // The grant read again from the settings must equal the one the compatibility was fetched for,
  // and the model must be a non-empty string; either mismatch means the authorization changed.
  const std::string connected = connectedClaudeGrant(settings);
  std::string model;
  if (compatibility.is_object()) {
    auto it = compatibility.find("model");
    if (it != compatibility.end() && it->is_string()) model = it->get<std::string>();
  }
  if (connected != grant || model.empty()) throw ClaudeSetupFailure(kAuthorizationChanged);
  const ClientContract contract(compatibility, model, "claude_code");
  // The helper command stays what it was, wherever this app runs from.
  return claudeSettings(settings, grant, model, contract, kInstalledSetupExecutable);
}

void refreshConnectedClaudeProject(const std::string& settingsFile, const ClaudeCompatibility& compatibility,
                                   const SettingsRead& read) {
  // Neither the settings file nor its .claude folder may be a link; the caller checks the project
  // folder itself.
  if (IsLink(base::Dirname(settingsFile)) || IsLink(settingsFile)) throw ClaudeSetupFailure(kProjectLinks);
  // read is supplied by the caller; the size check after it turns an oversized file into the
  // unreadable message.
  const std::string bytes = read(settingsFile);
  if (bytes.size() > kSettingsLimit) throw ClaudeSetupFailure(kProjectUnreadable);
  const base::json::Value settings = parseSettingsText(bytes);
  if (!settings.is_object()) throw ClaudeSetupFailure(kProjectUnreadable);
  const std::string grant = connectedClaudeGrant(settings);
  // The compatibility lookup runs between the first read and the final comparison, so edits made
  // during it are caught.
  const base::json::Value current = compatibility(grant);
  const base::json::Value updated = refreshedClaudeModel(settings, grant, current);

  (void)readClaudeSettings(settingsFile);
  const std::optional<std::string> again = readClaudeSettingsBytes(settingsFile);
  // A file removed in the meantime is reported as ENOENT.
  if (!again) throw PlatformFailure(base::ErrnoError("open", settingsFile, ENOENT));
  if (*again != bytes) {
    throw ClaudeSetupFailure("Project settings changed during refresh. Retry to preserve your changes.");
  }
  saveClaudeSettings(updated, settingsFile);
}

void showClaudeModelRefresh(window::Backend& backend, const ClaudeConnection& c) {
  window::FolderRequest choose;
  choose.message = "Choose the connected Claude Code project to refresh.";
  std::optional<std::string> folder = backend.ChooseFolder(choose);
  // Cancelling, or an empty choice, returns with no alert.
  if (!folder || folder->empty()) return;
  std::string failure;
  try {
    CheckProjectFolder(*folder, kProjectLinks);
    // The lookup passes no new token, refresh or expiry to claudeKey, then asks the transport,
    // with the connection's timeouts, for the grant's compatibility using the token claudeKey
    // returns.
    refreshConnectedClaudeProject(base::JoinPath(*folder, kSettingsFile), [&c](const std::string& grant) {
      const std::string token = claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, false, c.credentials);
      ClaudeTransport transport;
      transport.timeouts = c.transport;
      return transport.compatibility(token);
    });
    ShowAlert(backend, "Claude Code model settings updated",
              "Restart Claude Code in this project to use the currently approved model. Your existing authorization "
              "and other project settings were preserved.");
    return;
  } catch (const ClaudeSetupFailure& f) {
    failure = f.message;
  } catch (const std::exception&) {
    failure = kRefreshFallback;
  }
  ShowAlert(backend, "Project refresh did not finish", failure);
}

void showClaudeModelRefresh() {
  if (window::Backend* b = window::Current()) showClaudeModelRefresh(*b, thisAppsClaudeConnection());
}

}  // namespace setupapp
