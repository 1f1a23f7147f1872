#include "setup-app/entry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

const char* const kProjectOpenCodeFailure =
    "OpenCode project access is unavailable. Reconnect this project in Olvenray.\n";
const char* const kLocalOpenCodeFailure = "OpenCode could not start. Review client access in Olvenray.\n";
const char* const kTeamOpenCodeFailure = "OpenCode could not start. Review organisation access in Olvenray.\n";

const char* const kCredentialCodes[] = {
    "credential_invalid",       "keychain_missing",         "keychain_interaction_required",
    "keychain_denied",          "keychain_save_failed",     "keychain_read_failed",
    "renewal_lock_unavailable", "renewal_lock_timeout",     "renewal_network",
    "renewal_denied",           "renewal_server_unavailable", "renewal_http_failed",
    "renewal_response_invalid",
};

std::vector<std::string> From(const std::vector<std::string>& words, size_t first) {
  return first < words.size() ? std::vector<std::string>(words.begin() + static_cast<long>(first), words.end())
                              : std::vector<std::string>{};
}

// The project directory as a file URL would give it: relative to the current
// directory, "." and ".." removed, symbolic links resolved where they exist.
std::string ProjectDirectory(const std::string& word) {
  std::string path = word;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) path = base::JoinPath(cwd, path);
  }
  path = base::CleanPath(path);
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// Runs a launcher that returns only by failing; any way out is a failure.
template <class F>
void RunLauncher(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// The windowed app, from its library in the bundle: only a windowed start
// loads Qt and what it brings, never a helper mode.
int RunWindowed(int argc, char** argv) {
  const std::string path = base::JoinPath(bundle::Bundle::Main().frameworks_dir, bundle::kSetupWindowLibrary);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Run = int (*)(int, char**);
  Run run = library ? reinterpret_cast<Run>(dlsym(library, "OlvenraySetupRunWindowed")) : nullptr;
  if (!run) {
    const char* why = dlerror();
    std::cerr << "OlvenraySetup: the app's windows cannot be loaded from " << path << " ("
              << (why ? why : "no entry point") << "). Reinstall Olvenray Device Agent.\n";
    return 1;
  }
  return run(argc, argv);
}

}  // namespace

void reportCredentialFailure(std::exception_ptr failure, std::ostream& err) {
  std::string code = "credential_failed";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ClaudeSetupFailure& f) {
    if (f.code) {
      for (const char* c : kCredentialCodes) {
        if (*f.code == c) code = c;
      }
    }
  } catch (...) {
  }
  err << "OLVENRAY_AUTH_ERROR:" << code << "\n";
  err.flush();
}

std::optional<int> dispatchHelperMode(const std::vector<std::string>& words, const HelperModes& modes,
                                      std::ostream& out, std::ostream& err) {
  const size_t n = words.size();
  const std::string mode = n >= 2 ? words[1] : "";
  if (n >= 3 && mode == "--project-opencode") {
    RunLauncher([&] { modes.runProjectOpenCode(ProjectDirectory(words[2]), From(words, 3)); });
    err << kProjectOpenCodeFailure;
    return 1;
  }
  if (n >= 3 && mode == "--local-opencode") {
    RunLauncher([&] { modes.runLocalOpenCode(words[2], From(words, 3)); });
    err << kLocalOpenCodeFailure;
    return 1;
  }
  if (n >= 3 && mode == "--team-opencode") {
    RunLauncher([&] { modes.runTeamOpenCode(words[2], From(words, 3)); });
    err << kTeamOpenCodeFailure;
    return 1;
  }
  if (n == 3 && (mode == "--claude-key" || mode == "--team-key")) {
    std::string key;
    try {
      key = mode == "--claude-key" ? modes.claudeKey(words[2]) : modes.teamKey(words[2]);
    } catch (...) {
      reportCredentialFailure(std::current_exception(), err);
      return 1;
    }
    out << key << "\n";
    out.flush();
    return 0;
  }
  if (n >= 4 && mode == "--team-pi") {
    RunLauncher([&] { modes.runTeamPi(words[2], words[3], From(words, 4)); });
    return 1;
  }
  if (n >= 4 && mode == "--local-pi") {
    RunLauncher([&] { modes.runLocalPi(words[2], words[3], From(words, 4)); });
    return 1;
  }
  if (modes.runClaudeReleaseDiagnosticCLIIfRequested) {
    if (auto status = modes.runClaudeReleaseDiagnosticCLIIfRequested(words, out, err)) return *status;
  }
  return std::nullopt;
}

int Main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  if (auto status = dispatchHelperMode(words, DefaultHelperModes(), std::cout, std::cerr)) {
    std::cout.flush();
    std::cerr.flush();
    return *status;
  }
  int status = RunWindowed(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Start-up checks may still be waiting on the network on their threads;
  // the process ends here without tearing anything down under them.
  _exit(status);
}

}  // namespace setupapp
