/*
 * Writes the files that connect a project folder to OpenCode. These are the provider entries in
 * opencode.json, the editor's terminal PATH, a launcher script under the project's .cache folder,
 * and a record in the home folder named by a hash of the resolved project path.
 * configureOpenCodeProject writes them as one transaction: it refuses links along every target's
 * path and snapshots each target. It then runs the writes, and on any exception puts every
 * snapshot back. The launcher and the Terminal script both exec the installed app in project mode
 * for that folder.
 */
#include "setup-app/clients/opencode/opencode_project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json5.h"
#include "base/service.h"
#include "base/text.h"
#include "product/product.h"
#include "setup-app/clients/contract.h"
#include "setup-app/clients/digest.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// One mebibyte; larger editor settings files are refused rather than parsed.
constexpr size_t kEditorSettingsLimit = 1048576;  // bytes

const char* const kProvidersInvalid = "Existing OpenCode providers are invalid.";
const char* const kEditorLinks = "Symbolic links are not supported for VS Code settings.";
const char* const kEditorUnreadable = "The existing VS Code settings could not be read. They were not changed.";
const char* const kEditorNotFinite =
    "The existing VS Code settings hold Infinity or NaN, which cannot be saved as JSON. They were not changed.";
const char* const kEditorJSON5Number =
    "The existing VS Code settings hold a number written in a form JSON does not allow (such as 0x1F, .5, 5. or +1), "
    "which cannot be saved as written. They were not changed.";
const char* const kTerminalEnvInvalid = "Review the existing VS Code terminal environment before reconnecting.";
const char* const kPathInvalid = "Review the existing VS Code PATH before reconnecting.";
const char* const kLaunchLinks = "Symbolic links are not supported for OpenCode launch settings.";
const char* const kLauncherUnsaved = "Could not save the OpenCode project launcher.";
const char* const kInvalidAuthorization = "Invalid project authorization.";
const char* const kProjectLinks = "Symbolic links are not supported for project authorization.";
const char* const kRestored =
    "OpenCode setup did not finish. Previous project settings were restored; reconnect in Olvenray.";
const char* const kNeedsAttention =
    "OpenCode setup did not finish and settings restoration needs attention. Do not use this launch until repaired.";
const char* const kUnsafeTerminal = "Unsafe Terminal launcher.";
const char* const kTerminalUnprepared = "Could not prepare Terminal launch.";

// Relative to the project folder; the record directory below is relative to the home folder.
const char* const kLauncherDirectory = ".cache/opencode/bin";
const char* const kEditorFile = ".vscode/settings.json";
const char* const kRecordDirectory = "Library/Application Support/olvenray-device-agent/opencode-projects";

using base::IsLink;

// Returns a copy of the "provider" object, or an empty object when there is none. Settings that
// are not an object, or a provider that is not one, are refused.
base::json::Value ProvidersOf(const base::json::Value& settings) {
  if (!settings.is_object()) throw ClaudeSetupFailure(kProvidersInvalid);
  auto it = settings.find("provider");
  if (it == settings.end()) return base::json::Value::object();
  if (!it->is_object()) throw ClaudeSetupFailure(kProvidersInvalid);
  return *it;
}

// The file's bytes and permission bits as they were before the transaction,
// or that there was none.
struct Snapshot {
  std::string path;
  bool existed = false;
  std::string bytes;
  // Used only when the file existed, and Take then sets it from the file itself.
  mode_t mode = 0600;
};

Snapshot Take(const std::string& path) {
  Snapshot s;
  s.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file, or a missing folder on its way, is recorded as not existing. Any other lstat
    // error ends the transaction before any write.
    if (errno == ENOENT || errno == ENOTDIR) return s;
    throw PlatformFailure(base::ErrnoError("lstat", path, errno));
  }
  // The link check before has made sure no link stands here; anything but a
  // regular file fails to read.
  auto bytes = base::ReadRegularFile(path, SIZE_MAX, false);
  if (!bytes.ok()) throw PlatformFailure(bytes.error());
  s.existed = true;
  s.bytes = std::move(*bytes);
  // Keeps the permission, setuid, setgid and sticky bits, and drops the file type.
  s.mode = st.st_mode & 07777;
  return s;
}

// Puts one file back; false when a step of it failed.
bool Restore(const Snapshot& s) {
  struct stat st;
  if (!s.existed) {
    // A file that was absent and still is counts as restored. One created since is unlinked, and
    // anything that cannot be unlinked, such as a folder, reports failure.
    if (::lstat(s.path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return ::unlink(s.path.c_str()) == 0;
  }
  // A returned error means the bytes were not put back.
  if (base::WriteFileAtomic(s.path, s.bytes, s.mode)) return false;
  // The umask never takes bits away from the restored file.
  return ::chmod(s.path.c_str(), s.mode) == 0;
}

// Puts text at target as the owner's executable (mode 0700), through a copy
// beside it named `prefix` and an upper-case UUID (an empty prefix: after the
// target) that never outlives the call.
base::Error PlaceExecutable(const std::string& target, const std::string& text, const std::string& prefix) {
  base::AtomicWriteOptions options;
  options.temp_prefix = prefix;
  options.unique = base::AtomicWriteOptions::Unique::kUUID;
  // Once renamed the file is in place; a folder that cannot be flushed only
  // makes it less sure to survive a crash.
  options.folder_sync_required = false;
  // A returned error is the only failure signal; callers treat any error as not saved.
  return base::WriteFileAtomic(target, text, 0700, options);
}

}  // namespace

base::json::Value localOpenCodeSettings(const base::json::Value& settings, const std::string& model,
                                        const std::optional<base::json::Value>& compatibility) {
  base::json::Value providers = ProvidersOf(settings);
  // ClientContract derives the context and output values from the compatibility answer, the model
  // and the client name.
  const ClientContract contract(compatibility, model, "opencode");
  base::json::Value limit = {{"context", contract.context}, {"output", contract.output}};
  base::json::Value models = base::json::Value::object();
  // Only one model is listed: model "m1" gives the models entry "m1" and the top-level model
  // "olvenray-local/m1".
  models[model] = {{"name", model}, {"limit", std::move(limit)}};
  // This provider entry is replaced whole each time, while every other provider already there is
  // kept. Its key is read from the environment variable that the launch sets to a placeholder.
  providers["olvenray-local"] = {
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "Olvenray model on this Mac"},
      {"options",
       {{"baseURL", base::ServiceBaseURL() + "/device-client/v1"}, {"apiKey", "{env:OLVENRAY_LOCAL_API_KEY}"}}},
      {"models", std::move(models)}};
  base::json::Value out = settings;
  out["provider"] = std::move(providers);
  out["model"] = "olvenray-local/" + model;
  return out;
}

base::json::Value teamOpenCodeSettings(const base::json::Value& settings, const std::string& model) {
  base::json::Value providers = ProvidersOf(settings);
  base::json::Value models = base::json::Value::object();
  models[model] = {{"name", model}};
  // Same shape as the local provider, without token limits, under its own name and key variable.
  providers["olvenray"] = {
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "Olvenray organisation model"},
      {"options", {{"baseURL", base::ServiceBaseURL() + "/team-client/v1"}, {"apiKey", "{env:OLVENRAY_TEAM_API_KEY}"}}},
      {"models", std::move(models)}};
  base::json::Value out = settings;
  out["provider"] = std::move(providers);
  out["model"] = "olvenray/" + model;
  return out;
}

base::json::Value readOpenCodeSettings(const std::string& file) { return readClaudeSettings(file); }

void saveOpenCodeSettings(const base::json::Value& settings, const std::string& file) {
  saveClaudeSettings(settings, file);
}

base::json::Value readOpenCodeEditorSettings(const std::string& file) {
  // A linked .vscode folder or settings file is refused before anything is read.
  if (IsLink(base::Dirname(file)) || IsLink(file)) throw ClaudeSetupFailure(kEditorLinks);
  struct stat st;
  // Only a missing file or folder gives empty settings; any other lstat error falls through to the
  // read, which then fails.
  if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return base::json::Value::object();
  // One byte past the limit is enough to refuse an oversized file; a FIFO or
  // device in the file's place fails at once instead of blocking.
  auto text = base::ReadRegularFile(file, kEditorSettingsLimit + 1, false);
  if (!text.ok()) throw PlatformFailure(text.error());
  if (text->size() > kEditorSettingsLimit) throw ClaudeSetupFailure(kEditorUnreadable);
  // Written back as JSON: every number as the owner wrote it, or not at all.
  auto parsed = base::json5::Parse(*text, base::json::Numbers::kKeepText);
  if (!parsed.ok()) {
    if (base::Is(parsed.error(), base::json5::ErrNotFinite)) throw ClaudeSetupFailure(kEditorNotFinite);
    if (base::Is(parsed.error(), base::json5::ErrJSON5Number)) throw ClaudeSetupFailure(kEditorJSON5Number);
    throw PlatformFailure(parsed.error());
  }
  if (!parsed->is_object()) throw ClaudeSetupFailure(kEditorUnreadable);
  return std::move(*parsed);
}

base::json::Value openCodeEditorSettings(const base::json::Value& settings, const std::string& project) {
  base::json::Value env = base::json::Value::object();
  // An existing macOS terminal environment is kept; one that is not an object is refused.
  auto it = settings.find("terminal.integrated.env.osx");
  if (it != settings.end()) {
    if (!it->is_object()) throw ClaudeSetupFailure(kTerminalEnvInvalid);
    env = *it;
  }
  std::string path = "${env:PATH}";
  auto p = env.find("PATH");
  if (p != env.end()) {
    if (!p->is_string()) throw ClaudeSetupFailure(kPathInvalid);
    path = p->get<std::string>();
  }
  const std::string launcherDirectory = base::JoinPath(project, kLauncherDirectory);
  bool present = false;
  for (const std::string& piece : base::SplitList(path, ':')) present = present || piece == launcherDirectory;
  // With project "/p" and no PATH set, this gives "/p/.cache/opencode/bin:${env:PATH}". When that
  // folder is already one of the PATH pieces nothing changes, so reconnecting does not grow the
  // PATH.
  if (!present) env["PATH"] = launcherDirectory + ":" + path;
  base::json::Value out = settings;
  out["terminal.integrated.env.osx"] = std::move(env);
  return out;
}

std::string projectOpenCodeWrapper(const std::string& project) {
  // For project "/p", this is a bash script that execs the installed app with the project mode
  // word, "/p" and the script's own arguments, each path shell-quoted.
  return "#!/bin/bash\nexec " + shellQuote(product::kInstalledSetupExecutable, QuoteSpelling::kEscaped) + " " +
         kProjectOpenCodeMode + " " + shellQuote(project, QuoteSpelling::kEscaped) + " \"$@\"\n";
}

void installOpenCodeProjectLaunch(const std::string& project, const base::json::Value& editorSettings) {
  // Every item that the launcher and settings writes pass through is checked, so neither write
  // goes through a link.
  for (const char* item : {".cache", ".cache/opencode", ".cache/opencode/bin", ".cache/opencode/bin/opencode",
                           ".vscode", ".vscode/settings.json"}) {
    if (IsLink(base::JoinPath(project, item))) throw ClaudeSetupFailure(kLaunchLinks);
  }
  const std::string directory = base::JoinPath(project, kLauncherDirectory);
  // Creates the launcher folder with mode 0700 when it is missing.
  if (auto err = base::MkdirAll(directory, 0700)) throw PlatformFailure(err);
  if (PlaceExecutable(base::JoinPath(directory, "opencode"), projectOpenCodeWrapper(project), ".launcher-")) {
    throw ClaudeSetupFailure(kLauncherUnsaved);
  }
  // The editor settings are written last, after the launcher exists.
  saveClaudeSettings(editorSettings, base::JoinPath(project, kEditorFile));
}

std::string resolvedOpenCodeProject(const std::string& project) {
  std::string path = project;
  // A relative path is joined to the working directory; if that cannot be read, the path stays
  // relative.
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = base::JoinPath(cwd, path);
  }
  path = base::CleanPath(path);
  char resolved[PATH_MAX];
  // realpath resolves links and needs the path to exist; otherwise the cleaned path is used as is.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

std::string currentHomeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string openCodeProjectFile(const std::string& project, const std::string& home) {
  // Two spellings of one folder that realpath resolves alike share a record, because the hash is
  // taken of the resolved path.
  const std::string digest = sha256HexString(base::Sha256Digest(resolvedOpenCodeProject(project)));
  return base::JoinPath(base::JoinPath(home, kRecordDirectory), digest + ".json");
}

void saveOpenCodeProject(const std::string& project, const std::string& grant, const std::string& home) {
  if (!isUUID(grant)) throw ClaudeSetupFailure(kInvalidAuthorization);
  const std::string file = openCodeProjectFile(project, home);
  (void)readClaudeSettings(file);  // refuses a link, an oversized file or one that is no object
  // The stored path is the resolved one, which currentOpenCodeProject compares with the folder it
  // is given.
  base::json::Value record = {{"grant", grant}, {"project", resolvedOpenCodeProject(project)}};
  saveClaudeSettings(record, file);
}

void configureOpenCodeProject(const std::string& project, const std::string& grant,
                              const base::json::Value& settings, const base::json::Value& editor,
                              const std::string& home, const OpenCodeTransactionHooks& hooks) {
  // The first target is the file the first write below uses; all four are snapshotted and restored
  // together.
  const std::vector<std::string> targets = {
      base::JoinPath(project, "opencode.json"), base::JoinPath(project, kEditorFile),
      base::JoinPath(project, ".cache/opencode/bin/opencode"), openCodeProjectFile(project, home)};

  // Every item from a target up to the project (or, for the record, the home
  // folder) must be what it says, not a link to somewhere else.
  const std::string top = base::CleanPath(project), homePath = base::CleanPath(home);
  for (const std::string& target : targets) {
    // The climb stops at the project, the home folder or the root. For "/p/.vscode/settings.json"
    // it tests that file and "/p/.vscode".
    for (std::string path = base::CleanPath(target); path != top && path != homePath && path != "/";
         path = base::Dirname(path)) {
      if (IsLink(path)) throw ClaudeSetupFailure(kProjectLinks);
      // A relative path ends at "." or "", so the loop breaks there rather than going on.
      if (path == "." || path.empty()) break;
    }
  }

  std::vector<Snapshot> before;
  // Every snapshot is taken before the first write, so a failure in any step can put every file
  // back.
  for (const std::string& target : targets) before.push_back(Take(target));

  try {
    // A throw from any of these steps skips the rest and leads to the restore below.
    saveClaudeSettings(settings, targets[0]);
    installOpenCodeProjectLaunch(project, editor);
    saveOpenCodeProject(project, grant, home);
    return;
  } catch (const std::exception&) {
    // What failed is not shown: the owner needs to know whether the project
    // is as it was.
  }
  // The hook runs after a failed write and before anything is put back.
  if (hooks.beforeRestore) hooks.beforeRestore();
  bool restored = true;
  // Restore(s) is evaluated before the running result, so every file is tried even after one
  // restore failed.
  for (const Snapshot& s : before) restored = Restore(s) && restored;
  throw ClaudeSetupFailure(restored ? kRestored : kNeedsAttention);
}

std::string openCodeTerminalLauncher(const std::string& project, const std::string& home) {
  std::string record = openCodeProjectFile(project, home);
  const std::string path = record.substr(0, record.size() - std::string(".json").size()) + ".command";
  // A link already standing at the script's path is refused before writing.
  if (IsLink(path)) throw ClaudeSetupFailure(kUnsafeTerminal);
  const std::string wrapper = projectOpenCodeWrapper(project);
  // The script changes into the project, quits if that fails, and then runs the wrapper's exec
  // line without its shebang.
  const std::string text = "#!/bin/bash\ncd " + shellQuote(project, QuoteSpelling::kEscaped) + " || exit 1\n" +
                           wrapper.substr(wrapper.find('\n') + 1);
  if (PlaceExecutable(path, text, "")) throw ClaudeSetupFailure(kTerminalUnprepared);
  return path;
}

}  // namespace setupapp
