/*
 * Parses the agent's command-line flags and runs one mode, checked in a fixed order: the
 * package-profile print, the background device service, device setup from standard input, and then
 * the remaining modes. Those remaining modes run after agent logging is configured: the cloud-VM
 * mode (an API URL ending in the cloud-VM path), a claim, a probe, the claimed agent, or the
 * legacy relay. The first three return before logging is set up, so only the later modes write to
 * the configured agent log. Fatal outcomes end the process through base::LogFatal rather than
 * through a non-zero return. A normal finish restores the stderr sink, closes the log writer and
 * returns 0.
 */
#include "device-agent/cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/http.h"
#include "base/log.h"
#include "base/service.h"
#include "device-agent/agent_log.h"
#include "device-agent/modes.h"
#include "device-agent/receipts.h"
#include "product/product.h"

namespace deviceagent {
namespace {

// Path suffix that sends Main into the cloud-VM mode; it is compared after one trailing slash is
// removed from the API URL.
constexpr const char* kCloudVMSuffix = "/cloud-vm-agent/v1";

// Plain suffix test: it returns false whenever the suffix is longer than s, so the compare never
// starts before the string's beginning.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The device-agent API under the service base URL; setup uses only this address, whatever flags
// were given.
std::string productionDeviceAgentURL() { return base::ServiceBaseURL() + "/device-agent/v1"; }

// Client for setup: 25 s per request, and redirects are not followed, so a request carrying a
// claim code or token is not sent on to another address.
base::HttpClient deviceServiceClient() {
  base::HttpClientOptions options;
  options.timeout = std::chrono::seconds(25);
  options.redirects = base::RedirectPolicy::kNone;
  return base::HttpClient(options);
}

bool printPackageProfile(bool print) {
  if (!print) return false;
  std::fputs(kPackageProfile, stdout);
  std::fputc('\n', stdout);
  // Flushed so the word is fully written before Main returns 0.
  std::fflush(stdout);
  return true;
}

// An explicit flag wins as given; otherwise the product default is used, and when that cannot be
// found the process ends through LogFatal, so no caller sees an error.
std::string deviceAgentStatePath(const std::string& state_flag) {
  if (!state_flag.empty()) return state_flag;
  auto path = product::DefaultStatePath();
  if (!path) base::LogFatal("could not determine a local agent state directory: " + base::Text(path.error()));
  return *path;
}


int Main(int argc, char** argv) {
  using std::chrono::seconds;
  // The program name falls back to a fixed word when argc is 0.
  base::FlagSet flags(argc > 0 ? argv[0] : "olvenray-device-agent");
  bool* package_profile = flags.Bool("package-runtime-profile", false, "print compiled runtime package profile and exit");
  bool* receipts = flags.Bool("diagnostic-runtime-receipts", false,
                              "log content-free runtime response correlation receipts");
  bool* device_service = flags.Bool(product::ModeFlag(product::kDeviceServiceMode), false,
                                    "run the owner-enabled background device service");
  bool* device_setup = flags.Bool(product::ModeFlag(product::kDeviceSetupMode), false,
                                  "claim or refresh this Mac using private JSON on stdin");
  std::string* control_plane = flags.String("control-plane", "", "Olvenray relay URL");
  std::string* runtime = flags.String("runtime", "", "private OpenAI-compatible runtime URL");
  std::string* model = flags.String("model", "", "approved model ID");
  std::string* claim_code =
      flags.String("claim-code", "", "short-lived owner-issued dedicated-hardware claim code");
  bool* probe = flags.Bool("device-agent-probe", false,
                           "submit a fresh read-only capability report for a claimed device");
  std::string* device_name = flags.String("device-name", "", "dedicated hardware display name");
  std::string* agent_identity = flags.String("agent-identity", "", "stable public agent identity");
  std::string* api_url = flags.String("device-agent-url", "", "Olvenray Device Agent API URL");
  std::string* state_flag = flags.String("device-agent-state", "", "local Device Agent state path");
  std::string* public_key =
      flags.String("device-agent-config-public-key", "", "base64 Device Agent configuration verification key");
  std::string* log_file = flags.String("device-agent-log-file", "",
                                       "agent log file path; production installers set a bounded rotating log");
  auto* heartbeat = flags.Duration("device-agent-heartbeat-interval", seconds(20),
                                   "how often to report health (5s to 25s)");
  auto* poll = flags.Duration("device-agent-poll-interval", seconds(10), "initial request poll interval (5s to 60s)");
  auto* max_idle = flags.Duration("device-agent-max-idle-poll-interval", seconds(60),
                                  "maximum idle request poll interval (5s to 60s)");

  // Parses every argument after the program name; with argc 0 the range is empty. Bad flags end
  // the process inside ParseOrExit.
  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // Set before any mode runs, so every mode below sees the receipts setting.
  setRuntimeReceipts(*receipts);

  if (printPackageProfile(*package_profile)) return 0;

  // The service mode gets the raw flags and runs before logging is configured, so the log-file
  // flag has no effect on it.
  if (*device_service) {
    if (auto err = runDeviceService(*api_url, *state_flag, *public_key)) base::LogFatal(base::Text(err));
    return 0;
  }

  if (*device_setup) {
    // Setup talks to the production service only, and never lets a redirect
    // carry the claim code or token elsewhere.
    std::string state_path = deviceAgentStatePath("");
    // Passing an empty flag forces the product default, so the state-path flag does not affect
    // setup.
    if (auto err = setupDevice(stdin, deviceServiceClient(), productionDeviceAgentURL(), state_path)) {
      base::LogFatal(base::Text(err));
    }
    return 0;
  }

  // The modes below write to this log; the writer is closed at the end only when a mode returns
  // instead of ending the process.
  auto log_writer = configureAgentLogging(*log_file);
  if (!log_writer) base::LogFatal("could not configure agent logging: " + base::Text(log_writer.error()));

  // Only one trailing slash is dropped for the mode test: ".../cloud-vm-agent/v1/" matches,
  // ".../v1//" does not. runCloudVM gets the untrimmed flag and trims it itself.
  std::string trimmed_url = *api_url;
  if (!trimmed_url.empty() && trimmed_url.back() == '/') trimmed_url.pop_back();
  if (EndsWith(trimmed_url, kCloudVMSuffix)) {
    if (auto err = runCloudVM(*api_url, *claim_code, *agent_identity, deviceAgentStatePath(*state_flag), *probe,
                              *public_key)) {
      base::LogFatal("cloud VM agent stopped: " + base::Text(err));
    }
  } else if (!claim_code->empty()) {
    claimDevice(*api_url, *claim_code, *device_name, *agent_identity, *state_flag);
  } else if (*probe) {
    submitProbe(*api_url, *state_flag);
  } else if (!api_url->empty() && !public_key->empty()) {
    runClaimedAgent(*api_url, *state_flag, *public_key, *heartbeat, *poll, *max_idle);
  } else {
    // The relay token comes from the environment rather than a flag; when it is unset an empty
    // string is passed.
    const char* token = std::getenv("OLVENRAY_RELAY_TOKEN");
    if (auto err = runLegacyRelay(*control_plane, *runtime, *model, token ? token : "")) {
      base::LogFatal(base::Text(err));
    }
  }

  // Logging is switched back to stderr before the file writer closes, so no later record goes to a
  // closed file.
  if (*log_writer) {
    base::Logger::Default().SetSink(base::StderrSink());
    (void)(*log_writer)->Close();  // exiting; nowhere is left to report it
  }
  return 0;
}

}  // namespace deviceagent
