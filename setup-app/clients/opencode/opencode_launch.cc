/*
 * Prepares OpenCode's environment and starts it for the helper modes. runProjectOpenCode checks
 * the working directory, the options and the project's record, then hands on to runLocalOpenCode.
 * runLocalOpenCode and runTeamOpenCode locate OpenCode and write the plug-in, provider, grant and
 * placeholder key into this process's environment. They then replace the process through
 * launch.exec. The launch configuration travels only in OPENCODE_CONFIG_CONTENT, which is read
 * back and rewritten between steps, so each step builds on what the one before it set.
 */
#include "setup-app/clients/opencode/opencode_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "platform/bundle/bundle.h"
#include "setup-app/clients/opencode/opencode_project.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

const char* const kAnotherProject = "This launcher belongs to another project. Connect the current project in Olvenray.";
const char* const kNestedProject = "This nested project has its own authorization. Open its Olvenray launcher.";
const char* const kOptionsRefused =
    "Project launch accepts only TUI port, continue, help or version options. Open the target project's Olvenray "
    "launcher.";
const char* const kNotConnected = "Connect this project to OpenCode in Olvenray first.";
const char* const kUpdateAgent = "Update the Device Agent to renew access while OpenCode is running.";
const char* const kLaunchSettingsUnreadable = "Existing OpenCode launch settings could not be read.";
const char* const kPluginsUnreadable = "Existing OpenCode launch plugins could not be read.";
const char* const kReviewModel = "Review the approved model in Olvenray.";
const char* const kNotStarted = "OpenCode is not installed or could not be started.";

const char* const kConfigContent = "OPENCODE_CONFIG_CONTENT";
const char* const kPlaceholder = "olvenray-keychain";

// The inherited launch configuration, or "{}" when there is none.
base::json::Value InheritedConfiguration() {
  const char* text = std::getenv(kConfigContent);
  // An unset variable parses as an empty object.
  auto parsed = base::json::ParseExact(text != nullptr ? text : "{}");
  if (!parsed.ok()) throw PlatformFailure(parsed.error());
  // Valid JSON that is not an object, such as an array, is refused as unreadable.
  if (!parsed->is_object()) throw ClaudeSetupFailure(kLaunchSettingsUnreadable);
  return std::move(*parsed);
}

void SetConfiguration(const base::json::Value& configuration) {
  // Keys are written sorted, so the same configuration always gives the same text.
  auto text = base::json::Write(configuration, base::json::KeyOrder::kSorted);
  if (!text.ok()) throw PlatformFailure(text.error());
  ::setenv(kConfigContent, text->c_str(), 1);
}

[[noreturn]] void Exec(const std::string& openCode, const std::vector<std::string>& args,
                       const OpenCodeLaunch& launch) {
  // OpenCode's own path is argv[0], followed by the caller's arguments unchanged.
  std::vector<std::string> argv = {openCode};
  argv.insert(argv.end(), args.begin(), args.end());
  launch.exec(openCode, argv);
  throw ClaudeSetupFailure(kNotStarted);
}

}  // namespace

std::string openCodeRenewalPlugin() {
  const std::string path = base::JoinPath(bundle::Bundle::Main().resources_dir, "OpenCodeRenewal.mjs");
  struct stat st;
  // stat follows a link, so a link to a regular file counts. Anything else gives "", which
  // prepareOpenCodeRenewal refuses.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

OpenCodeLaunch defaultOpenCodeLaunch() {
  OpenCodeLaunch l;
  l.tools = defaultCodingTools();
  l.credentials = defaultCredentialServices();
  l.plugin = openCodeRenewalPlugin();
  l.exec = replaceProcess;
  return l;
}

std::string fileURL(const std::string& path) { return "file://" + base::PercentEncode(path, "/"); }

void validateOpenCodeWorkingDirectory(const std::string& project, const std::string& current,
                                      const std::string& home) {
  const std::string p = resolvedOpenCodeProject(project);
  std::string c = resolvedOpenCodeProject(current);
  // The prefix ends in "/" so that "/w2" is not taken to lie inside "/w"; a root project needs no
  // extra slash.
  if (c != p && c.rfind(p == "/" ? p : p + "/", 0) != 0) throw ClaudeSetupFailure(kAnotherProject);
  // A folder in between with a record of its own (even a dangling link there)
  // is another project; the project's own record is not looked at.
  for (; c != p && c.size() > p.size(); c = base::Dirname(c)) {
    struct stat st;
    if (::lstat(openCodeProjectFile(c, home).c_str(), &st) == 0) throw ClaudeSetupFailure(kNestedProject);
  }
}

void validateOpenCodeProjectArguments(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "--continue" || a == "-c" || a == "--help" || a == "-h" || a == "--version" || a == "-v") {
      i += 1;
      continue;
    }
    // "--port" needs a following value from 1 to 65535. "--port 0", a trailing "--port" and any
    // option not listed are refused.
    if (a == "--port" && i + 1 < args.size()) {
      // An optional sign and at least one decimal digit, within 64 bits.
      auto port = base::ParseInt64(args[i + 1]);
      if (port && *port >= 1 && *port <= 65535) {
        i += 2;
        continue;
      }
    }
    throw ClaudeSetupFailure(kOptionsRefused);
  }
}

std::string currentOpenCodeProject(const std::string& project, const std::string& home) {
  const base::json::Value record = readClaudeSettings(openCodeProjectFile(project, home));
  auto p = record.find("project");
  auto g = record.find("grant");
  // The record must name this very folder as resolved and carry a UUID grant. A record made for
  // another path, or one with a malformed grant, counts as not connected.
  if (p != record.end() && p->is_string() && p->get<std::string>() == resolvedOpenCodeProject(project) &&
      g != record.end() && g->is_string() && isUUID(g->get<std::string>())) {
    return g->get<std::string>();
  }
  throw ClaudeSetupFailure(kNotConnected);
}

base::json::Value openCodeLaunchConfiguration(const base::json::Value& configuration, const std::string& pluginURL) {
  base::json::Value plugins = base::json::Value::array();
  auto it = configuration.find("plugin");
  if (it != configuration.end()) {
    // A plugin list that is not an array of strings is refused, not replaced.
    if (!it->is_array()) throw ClaudeSetupFailure(kPluginsUnreadable);
    for (const auto& p : *it) {
      if (!p.is_string()) throw ClaudeSetupFailure(kPluginsUnreadable);
    }
    plugins = *it;
  }
  bool listed = false;
  // The URL is appended only when absent, so a second launch adds no duplicate; every other key is
  // kept.
  for (const auto& p : plugins) listed = listed || p.get<std::string>() == pluginURL;
  if (!listed) plugins.push_back(pluginURL);
  base::json::Value out = configuration;
  out["plugin"] = std::move(plugins);
  return out;
}

void prepareOpenCodeRenewal(const std::string& grant, bool team, const std::string& plugin) {
  // A missing plug-in, or a grant that is not a UUID, is refused before the environment is
  // touched.
  if (!isUUID(grant) || plugin.empty()) throw ClaudeSetupFailure(kUpdateAgent);
  // After the configuration, both key variables are cleared before the one for this provider gets
  // the placeholder, so no inherited value is left in the other.
  SetConfiguration(openCodeLaunchConfiguration(InheritedConfiguration(), fileURL(plugin)));
  ::setenv("OLVENRAY_OPENCODE_PROVIDER", team ? "olvenray" : "olvenray-local", 1);
  ::setenv("OLVENRAY_OPENCODE_GRANT", grant.c_str(), 1);
  ::unsetenv("OLVENRAY_LOCAL_API_KEY");
  ::unsetenv("OLVENRAY_TEAM_API_KEY");
  ::setenv(team ? "OLVENRAY_TEAM_API_KEY" : "OLVENRAY_LOCAL_API_KEY", kPlaceholder, 1);
}

void runLocalOpenCode(const std::string& grant, const std::vector<std::string>& args, const OpenCodeLaunch& launch) {
  const std::string openCode = openCodeExecutable(launch.tools);
  prepareOpenCodeRenewal(grant, false, launch.plugin);
  // The token serves only this request; OpenCode gets the plug-in instead.
  const std::string token = claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, false, launch.credentials);
  ClaudeTransport transport;
  transport.timeouts = launch.transport;
  // The compatibility answer supplies the approved model; an absent, non-string or empty "model"
  // is refused.
  const base::json::Value compatibility = transport.compatibility(token);
  auto m = compatibility.find("model");
  if (m == compatibility.end() || !m->is_string() || m->get<std::string>().empty()) {
    throw ClaudeSetupFailure(kReviewModel);
  }
  // InheritedConfiguration now reads back the text prepareOpenCodeRenewal set, so the local
  // provider is added to a configuration that already lists the plug-in.
  SetConfiguration(localOpenCodeSettings(InheritedConfiguration(), m->get<std::string>(), compatibility));
  Exec(openCode, args, launch);
}

void runTeamOpenCode(const std::string& grant, const std::vector<std::string>& args, const OpenCodeLaunch& launch) {
  const std::string openCode = openCodeExecutable(launch.tools);
  prepareOpenCodeRenewal(grant, true, launch.plugin);
  // A team launch adds no provider entry; its configuration carries only the plug-in.
  Exec(openCode, args, launch);
}

void runProjectOpenCode(const std::string& project, const std::vector<std::string>& args,
                        const OpenCodeLaunch& launch) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) throw PlatformFailure(base::ErrnoError("getcwd", ".", errno));
  const std::string home = currentHomeDirectory();
  // The directory and option checks both run before the record is read or any credential is used.
  validateOpenCodeWorkingDirectory(project, cwd, home);
  validateOpenCodeProjectArguments(args);
  runLocalOpenCode(currentOpenCodeProject(project, home), args, launch);
}

}  // namespace setupapp
