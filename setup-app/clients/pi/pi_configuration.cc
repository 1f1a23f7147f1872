/*
 * Builds and uses a private per-grant Pi folder: models.json names the gateway provider and the
 * environment variable that holds the key, settings.json picks that provider and model as
 * defaults, and an extension flattens text-only message content. The run modes fetch a current
 * key, rewrite the folder, set the key, the folder and the telemetry switch in the environment,
 * then replace the process with Pi. For VS Code, configurePiVSCode writes an executable wrapper
 * into the folder that re-enters the same mode, and points the project's settings at it. Errors
 * are thrown as ClaudeSetupFailure or PlatformFailure.
 */
#include "setup-app/clients/pi/pi_configuration.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/service.h"
#include "product/product.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// Thrown only when exec returns, which means the process was not replaced.
const char* const kNotStarted = "Pi is not installed or could not be started.";

// Creates the folder and its missing ancestors private to the user. The
// folder itself must be a folder of its own: files are never written
// through a link to somewhere else.
void MakePrivateFolder(const std::string& path) {
  // lstat rather than stat is used on the final path, so a symlink shows up as itself: a link
  // fails with ELOOP and any other non-folder with ENOTDIR.
  if (auto err = base::MkdirAll(path, 0700)) throw PlatformFailure(err);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw PlatformFailure(base::ErrnoError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) throw PlatformFailure(base::ErrnoError("mkdir", path, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
}

[[noreturn]] void RunPi(const std::string& grant, const std::string& model, const std::vector<std::string>& args,
                        const PiProvider& provider, const std::string& token, const PiLaunch& launch) {
  const std::string directory = piDirectory(grant);
  // The folder is rewritten on every launch, so a changed model or gateway URL takes effect before
  // Pi starts.
  savePiConfiguration(directory, provider.name, provider.baseURL, provider.keyVariable, model);
  ::setenv(provider.keyVariable.c_str(), token.c_str(), 1);
  ::setenv("PI_CODING_AGENT_DIR", directory.c_str(), 1);
  // Pi ignores "telemetry" in its settings; only this switch turns it off.
  ::setenv("PI_TELEMETRY", "0", 1);
  // The executable is resolved only after the configuration and environment are in place.
  const std::string pi = piExecutable(launch.tools);
  std::vector<std::string> argv = {pi};
  // For provider "p", model "m" and args {"x"}, argv becomes the Pi path, "--provider", "p",
  // "--model", "p/m", "x".
  for (std::string& a : piLaunchArguments(provider.name, model, args)) argv.push_back(std::move(a));
  launch.exec(pi, argv);
  throw ClaudeSetupFailure(kNotStarted);
}

}  // namespace

// The extension acts only on the two providers' requests. It replaces a message's content array
// with its joined text when every part is a text part; an empty array also passes every() and
// becomes "". Mixed content and payloads without a messages array are left as they are.
const char* const piTextCompatibility =
    R"(export default function (pi) {
  pi.on("before_provider_request", (event, ctx) => {
    const provider = ctx?.model?.provider;
    const payload = event?.payload;
    if (provider !== "olvenray-local" && provider !== "olvenray") return;
    if (!Array.isArray(payload?.messages)) return;
    const text = (p) => typeof p === "object" && p !== null && p.type === "text" && typeof p.text === "string";
    return {
      ...payload,
      messages: payload.messages.map((m) =>
        Array.isArray(m?.content) && m.content.every(text) ? { ...m, content: m.content.map((p) => p.text).join("") } : m,
      ),
    };
  });
}
)";

PiProvider localPiProvider() {
  return {"olvenray-local", base::ServiceBaseURL() + "/device-client/v1/pi", "OLVENRAY_LOCAL_API_KEY"};
}

PiProvider teamPiProvider() {
  return {"olvenray", base::ServiceBaseURL() + "/team-client/v1/pi", "OLVENRAY_TEAM_API_KEY"};
}

// The single model is declared text-only, without reasoning, with fixed context and output limits
// and with the listed compat features turned off.
base::json::Value piModels(const std::string& provider, const std::string& baseURL, const std::string& keyEnvironment,
                           const std::string& model) {
  base::json::Value compat = {
      {"supportsDeveloperRole", false}, {"supportsStore", false}, {"supportsUsageInStreaming", false}};
  base::json::Value entry = {{"id", model},
                             {"name", model},
                             {"reasoning", false},
                             {"input", base::json::Value::array({"text"})},
                             {"contextWindow", 65536},
                             {"maxTokens", 16384},
                             {"compat", std::move(compat)}};
  // Pi reads an "apiKey" that names an environment variable as that
  // variable's value; a "$" in front would be sent as the key itself.
  base::json::Value p = {{"baseUrl", baseURL},
                         {"api", "openai-completions"},
                         {"apiKey", keyEnvironment},
                         {"authHeader", true},
                         {"models", base::json::Value::array({std::move(entry)})}};
  // The result has the shape {"providers": {provider: {...}}}, with one provider holding one
  // model.
  return {{"providers", {{provider, std::move(p)}}}};
}

// Thinking is set to off and telemetry to false; the environment switch in RunPi still turns
// telemetry off.
base::json::Value piSettings(const std::string& provider, const std::string& model) {
  return {{"defaultProvider", provider},
          {"defaultModel", model},
          {"defaultThinkingLevel", "off"},
          {"telemetry", false}};
}

// The result is <agent data>/pi/<grant>, with the grant used as one path component exactly as
// given; it throws when the agent data folder cannot be found.
std::string piDirectory(const std::string& grant) {
  auto data = product::AgentDataDir();
  if (!data.ok()) throw PlatformFailure(data.error());
  return base::JoinPath(base::JoinPath(*data, "pi"), grant);
}

std::vector<std::string> piLaunchArguments(const std::string& provider, const std::string& model,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> out = {"--provider", provider, "--model", provider + "/" + model};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void savePiConfiguration(const std::string& directory, const std::string& provider, const std::string& baseURL,
                         const std::string& keyEnvironment, const std::string& model) {
  // The folder is made and checked first, so neither settings file is ever written through a link.
  MakePrivateFolder(directory);
  saveClaudeSettings(piModels(provider, baseURL, keyEnvironment, model), base::JoinPath(directory, "models.json"));
  saveClaudeSettings(piSettings(provider, model), base::JoinPath(directory, "settings.json"));
  const std::string extensions = base::JoinPath(directory, "extensions");
  MakePrivateFolder(extensions);
  // The extension file is written atomically with mode 0644 inside its own private folder.
  if (auto err = base::WriteFileAtomic(base::JoinPath(extensions, "olvenray-text.js"), piTextCompatibility, 0644)) {
    throw PlatformFailure(err);
  }
}

std::string piVSCodeWrapper(const std::string& executable, const std::string& grant, const std::string& model,
                            bool team) {
  std::string text = "#!/bin/sh\nexec";
  // The word order is the executable, the local or team mode, the grant, then the model; each word
  // goes through shellQuote in its double-quoted spelling.
  for (const std::string& word : {executable, std::string(team ? kTeamPiMode : kLocalPiMode), grant, model}) {
    text += " " + shellQuote(word, QuoteSpelling::kDoubleQuoted);
  }
  // "$@" forwards whatever arguments VS Code passes to the wrapper.
  return text + " \"$@\"\n";
}

void configurePiVSCode(const std::string& project, const std::string& directory, const std::string& executable,
                       const std::string& grant, const std::string& model, bool team) {
  const std::string file = base::JoinPath(project, ".vscode/settings.json");
  // The settings are read before anything is written, so an unreadable settings file leaves both
  // the folder and the wrapper untouched.
  base::json::Value settings = readClaudeSettings(file);
  MakePrivateFolder(directory);
  const std::string wrapper = base::JoinPath(directory, "pi-vscode");
  // Mode 0700 lets the wrapper run while keeping it private to the user.
  if (auto err = base::WriteFileAtomic(wrapper, piVSCodeWrapper(executable, grant, model, team), 0700)) {
    throw PlatformFailure(err);
  }
  // Only this one key changes; every other existing setting is saved back as it was read.
  settings["pi-vscode.path"] = wrapper;
  saveClaudeSettings(settings, file);
}

PiLaunch defaultPiLaunch() {
  PiLaunch l;
  l.tools = defaultCodingTools();
  l.credentials = defaultCredentialServices();
  l.exec = replaceProcess;
  return l;
}

void runLocalPi(const std::string& grant, const std::string& model, const std::vector<std::string>& args,
                const PiLaunch& launch) {
  // With no new token values and the false flag, claudeKey returns the grant's current key for the
  // launch.
  const std::string token = claudeKey(grant, std::nullopt, std::nullopt, std::nullopt, false, launch.credentials);
  RunPi(grant, model, args, localPiProvider(), token, launch);
}

void runTeamPi(const std::string& grant, const std::string& model, const std::vector<std::string>& args,
               const PiLaunch& launch) {
  // A team grant takes its key from teamKey and uses the team provider; the rest of the launch
  // matches the local mode.
  RunPi(grant, model, args, teamPiProvider(), teamKey(grant, launch.credentials), launch);
}

}  // namespace setupapp
