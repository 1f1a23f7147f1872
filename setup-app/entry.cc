#include "setup-app/entry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/clients/claude/release_diagnostic.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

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

bool IsKeyMode(const std::vector<std::string>& words) {
  return words.size() == 3 && (words[1] == kClaudeKeyMode || words[1] == kTeamKeyMode);
}

// Prints the key get gives (status 0) or the one failure line (status 1);
// nothing when get has no key to give.
std::optional<int> AnswerKey(const std::function<std::optional<std::string>()>& get, std::ostream& out,
                             std::ostream& err) {
  std::optional<std::string> key;
  try {
    key = get();
  } catch (...) {
    reportCredentialFailure(std::current_exception(), err);
    return 1;
  }
  if (!key) return std::nullopt;
  out << *key << "\n";
  out.flush();
  return 0;
}

// True when the words name a helper mode: dispatched to handlers that do
// nothing, they give a status exactly when a mode matches.
bool IsHelperMode(const std::vector<std::string>& words) {
  HelperModes probe;
  probe.runProjectOpenCode = [](const std::string&, const std::vector<std::string>&) {};
  probe.runLocalOpenCode = probe.runProjectOpenCode;
  probe.runTeamOpenCode = probe.runProjectOpenCode;
  probe.claudeKey = [](const std::string&) { return std::string(); };
  probe.teamKey = probe.claudeKey;
  probe.runTeamPi = [](const std::string&, const std::string&, const std::vector<std::string>&) {};
  probe.runLocalPi = probe.runTeamPi;
  probe.runClaudeReleaseDiagnosticCLIIfRequested = [](const std::vector<std::string>& w, std::ostream&,
                                                      std::ostream&) -> std::optional<int> {
    if (w.size() >= 2 && w[1] == kClaudeReleaseDiagnosticMode) return 0;
    return std::nullopt;
  };
  std::ostringstream sink;
  return dispatchHelperMode(words, probe, sink, sink).has_value();
}

using LibraryMain = int (*)(int, char**);

// The main of a library in the bundle's Frameworks, loaded only by the
// starts that need it; none, after one line on standard error naming it as
// `what`, when it cannot be had.
LibraryMain LoadLibraryMain(const char* library, const char* symbol, const char* what) {
  const std::string path = base::JoinPath(bundle::Bundle::Main().frameworks_dir, library);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<LibraryMain>(dlsym(handle, symbol)) : nullptr;
  if (!entry) {
    const char* why = dlerror();
    std::cerr << "OlvenraySetup: " << what << " cannot be loaded from " << path << " ("
              << (why ? why : "no entry point") << "). Reinstall Olvenray Device Agent.\n";
  }
  return entry;
}

// The windowed app, from its library in the bundle: only a windowed start
// loads Qt and what it brings, never a helper mode.
int RunWindowed(int argc, char** argv) {
  LibraryMain run = LoadLibraryMain(bundle::kSetupWindowLibrary, "OlvenraySetupRunWindowed", "the app's windows");
  return run ? run(argc, argv) : 1;
}

// A helper mode that needs the service (or a renewal), from the network
// library in the bundle: a key already settled in the Keychain is handed out
// without loading libcurl and OpenSSL.
int RunNetworkHelperMode(int argc, char** argv, bool key_mode) {
  LibraryMain run =
      LoadLibraryMain(bundle::kSetupNetworkLibrary, "OlvenraySetupRunHelperMode", "the app's network library");
  if (run) return run(argc, argv);
  if (key_mode) reportCredentialFailure(nullptr, std::cerr);
  return 1;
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
  if (n >= 3 && mode == kProjectOpenCodeMode) {
    RunLauncher([&] { modes.runProjectOpenCode(ProjectDirectory(words[2]), From(words, 3)); });
    err << kProjectOpenCodeFailure;
    return 1;
  }
  if (n >= 3 && mode == kLocalOpenCodeMode) {
    RunLauncher([&] { modes.runLocalOpenCode(words[2], From(words, 3)); });
    err << kLocalOpenCodeFailure;
    return 1;
  }
  if (n >= 3 && mode == kTeamOpenCodeMode) {
    RunLauncher([&] { modes.runTeamOpenCode(words[2], From(words, 3)); });
    err << kTeamOpenCodeFailure;
    return 1;
  }
  if (IsKeyMode(words)) {
    return AnswerKey(
        [&]() -> std::optional<std::string> {
          return mode == kClaudeKeyMode ? modes.claudeKey(words[2]) : modes.teamKey(words[2]);
        },
        out, err);
  }
  if (n >= 4 && mode == kTeamPiMode) {
    RunLauncher([&] { modes.runTeamPi(words[2], words[3], From(words, 4)); });
    return 1;
  }
  if (n >= 4 && mode == kLocalPiMode) {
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
  const bool key_mode = IsKeyMode(words);
  std::optional<int> status;
  if (key_mode) {
    // A key that needs no renewal is answered here; a due one is renewed by
    // the network library, which takes the grant's lock again.
    status = AnswerKey(
        [&] {
          const CredentialServices services = localCredentialServices();
          return words[1] == kClaudeKeyMode ? settledClaudeKey(words[2], services)
                                            : settledTeamKey(words[2], services);
        },
        std::cout, std::cerr);
  }
  if (!status && IsHelperMode(words)) status = RunNetworkHelperMode(argc, argv, key_mode);
  if (status) {
    std::cout.flush();
    std::cerr.flush();
    return *status;
  }
  return RunWindowed(argc, argv);
}

}  // namespace setupapp
