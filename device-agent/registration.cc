// Registration commands: device setup for the setup app, claim and
// capability probe.
#include "device-agent/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/api.h"
#include "agent/capability.h"
#include "agent/claim.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "product/product.h"
#include "device-agent/modes.h"

namespace deviceagent {
namespace {

// Both caps apply after trimming and count bytes, not characters.
constexpr size_t kMaxClaimCode = 512;
constexpr size_t kMaxDisplayName = 100;

// Streaming decoder: accepts a top-level null, or one flat object whose keys
// are the two fields (any letter case) with string or null values.
class SetupInputSax : public base::json::Sax {
 public:
  // Fields are written straight into the caller's struct as they are parsed.
  explicit SetupInputSax(deviceSetupInput& out) : out_(out) {}

  bool null() override {
    // Top-level null, or a member that leaves its field as it is.
    if (depth_ == 0) return true;
    // A null at depth 1 counts only right after a known key; it clears field_ so the field keeps
    // its earlier value.
    if (depth_ != 1 || field_ == nullptr) return false;
    field_ = nullptr;
    return true;
  }
  bool string(string_t& val) override {
    // A string is taken only as the value of a known key, so {"CLAIM_CODE":"x"} sets ClaimCode.
    if (depth_ != 1 || field_ == nullptr) return false;
    *field_ = val;
    field_ = nullptr;
    return true;
  }
  // Every non-string scalar fails the parse.
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  // Only the top-level object is allowed: {"claim_code":{}} fails, because depth_ is then 1.
  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool key(string_t& k) override {
    if (base::EqualFoldASCII(k, "claim_code")) field_ = &out_.ClaimCode;
    else if (base::EqualFoldASCII(k, "display_name")) field_ = &out_.DisplayName;
    else return false;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Arrays are refused at any depth.
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  deviceSetupInput& out_;
  int depth_ = 0;
  std::string* field_ = nullptr;
};

const base::Error& InvalidSetupInput() {
  // A single shared error, so every invalid input reports the same text.
  static const base::Error err = base::NewError("invalid setup input");
  return err;
}

// Run when saved state already exists: it submits a fresh capability probe with the saved identity
// and token instead of claiming again. The messages never include the underlying error.
base::Error Refresh(const base::HttpClient& client, const std::string& api_url, const std::string& state_path) {
  auto state = agent::LoadState(state_path);
  if (!state) return base::NewError("saved device state cannot be read; existing authority was preserved");
  const agent::DeviceClient device{client, api_url, state->DeviceID, state->AgentToken};
  if (agent::SubmitCapabilityProbe(base::Context::Background(), device)) {
    return base::NewError("could not refresh this device; check connectivity and device access in Connections");
  }
  return nullptr;
}

// The claim and probe commands' client: 20 s, standard redirect handling.
base::HttpClient CommandClient() {
  // The claim and probe commands share this client: a 20 s timeout and at most 10 redirects.
  base::HttpClientOptions options;
  options.timeout = std::chrono::seconds(20);
  options.redirects = base::RedirectPolicy::kStandard;
  options.max_redirects = 10;
  return base::HttpClient(options);
}

base::Error ClaimNew(const base::HttpClient& client, const std::string& api_url, const std::string& state_path,
                     const deviceSetupInput& input) {
  // Checked on the trimmed values; a top-level null input arrives here with both fields empty.
  if (input.ClaimCode.empty() || input.DisplayName.empty()) {
    return base::NewError("enter a device name and a current claim code from Connections");
  }
  // Each claim attempt gets a new identity.
  auto identity = newAgentIdentity();
  if (!identity) return base::NewError("cannot create device identity");
  auto claimed = agent::Claim(base::Context::Background(), client, api_url, input.ClaimCode, input.DisplayName,
                              *identity, state_path);
  // The claim's own error is not passed on; the user gets this one fixed message.
  if (!claimed) {
    return base::NewError(
        "setup could not finish; check Connections and retry. If a device was registered, retry refreshes it "
        "without another claim");
  }
  return nullptr;
}

}  // namespace

base::Result<deviceSetupInput> decodeSetupInput(std::string_view bytes) {
  deviceSetupInput input;
  SetupInputSax sax(input);
  // Strict: after the one value only white space may follow (a byte order
  // mark is neither). Bad UTF-8 inside a string reads as U+FFFD, as the setup
  // app's peer decoder would take it, instead of failing the whole input.
  if (base::json::ParseExact(bytes, sax)) return InvalidSetupInput();
  return input;
}

base::Result<deviceSetupInput> readSetupInput(std::FILE* in) {
  // Straight from the descriptor: stdio would read ahead past the bound.
  const int fd = ::fileno(in);
  // The buffer is sized to the limit, and bytes past it are never read, so the decoder sees at
  // most kSetupInputLimit bytes.
  std::string bytes(kSetupInputLimit, '\0');
  size_t got = 0;
  while (got < kSetupInputLimit) {
    ssize_t n = ::read(fd, bytes.data() + got, kSetupInputLimit - got);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return InvalidSetupInput();
    // End of input stops reading early.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return decodeSetupInput(bytes);
}

base::Result<std::string> newAgentIdentity() {
  // 16 random bytes give "mac-" followed by 32 hex digits.
  auto raw = base::RandomBytes(16);
  if (!raw) return raw.error();
  return "mac-" + base::HexEncode(*raw);
}

std::string dedicatedHardwareStatusURL(const std::string& api_url) {
  std::string site = api_url;
  // Only one trailing slash is dropped.
  if (!site.empty() && site.back() == '/') site.pop_back();
  const std::string suffix = "/device-agent/v1";
  if (site.size() >= suffix.size() && site.compare(site.size() - suffix.size(), suffix.size(), suffix) == 0) {
    site.resize(site.size() - suffix.size());
  }
  // Example: ".../device-agent/v1" becomes the site root plus "/connections/dedicated-hardware",
  // while a URL left unchanged gives an empty result.
  if (site.empty() || site.size() == api_url.size()) return "";
  return site + "/connections/dedicated-hardware";
}

base::Error setupDevice(std::FILE* in, const base::HttpClient& client, const std::string& api_url,
                        const std::string& state_path) {
  auto input = readSetupInput(in);
  if (!input) return input.error();
  // Trimming comes before both the length caps and ClaimNew's empty check.
  input->ClaimCode = std::string(base::TrimSpace(input->ClaimCode));
  input->DisplayName = std::string(base::TrimSpace(input->DisplayName));
  if (input->ClaimCode.size() > kMaxClaimCode || input->DisplayName.size() > kMaxDisplayName) {
    return base::NewError("setup input is too long");
  }

  // The private directory is created first so that the lock file and the state can be made in it.
  if (base::MkdirAll(base::Dirname(state_path), 0700)) return base::NewError("cannot create private setup directory");
  // The lock is taken before the state is looked at, so two setups cannot both find no state and
  // both claim.
  auto lock = base::FileLock::TryAcquire(product::SetupLockPath(state_path));
  if (!lock) {
    // Only a failure to open the file is told apart; any failure to lock it
    // means another setup.
    if (base::Is(lock.error(), base::ErrLockOpen)) return base::NewError("cannot open setup lock");
    return base::NewError("another setup is already running");
  }

  struct stat st {};
  // Any existing entry at the path, even a symbolic link, counts as saved state and leads to a
  // refresh; the claim code is then not used.
  if (::lstat(state_path.c_str(), &st) == 0) return Refresh(client, api_url, state_path);
  // Any lstat failure other than a missing file stops setup.
  if (errno != ENOENT) return base::NewError("cannot inspect saved device state");
  return ClaimNew(client, api_url, state_path, *input);
}

void claimDevice(const std::string& api_url, const std::string& claim_code, const std::string& device_name,
                 const std::string& agent_identity, const std::string& state_flag) {
  // Only the URL, the name and the identity are tested here.
  if (api_url.empty() || device_name.empty() || agent_identity.empty()) {
    base::LogFatal("device-agent-url, device-name, agent-identity, and claim-code are required");
  }
  const std::string state_path = deviceAgentStatePath(state_flag);
  const base::HttpClient client = CommandClient();
  auto state =
      agent::Claim(base::Context::Background(), client, api_url, claim_code, device_name, agent_identity, state_path);
  if (!state) base::LogFatal("dedicated hardware claim failed: " + base::Text(state.error()));
  base::LogPrint("device " + state->DeviceID + " claimed and baseline capability report submitted");
  // The status page is printed only when a page URL can be derived from the API URL.
  if (auto page = dedicatedHardwareStatusURL(api_url); !page.empty()) base::LogPrint("view device status: " + page);
}

void submitProbe(const std::string& api_url, const std::string& state_flag) {
  if (api_url.empty()) base::LogFatal("device-agent-url is required for a capability probe");
  const std::string state_path = deviceAgentStatePath(state_flag);
  auto state = agent::LoadState(state_path);
  if (!state) base::LogFatal("could not load device agent state: " + base::Text(state.error()));
  const agent::DeviceClient device{CommandClient(), api_url, state->DeviceID, state->AgentToken};
  // A returned error means the probe failed.
  if (auto err = agent::SubmitCapabilityProbe(base::Context::Background(), device)) {
    base::LogFatal("capability probe failed: " + base::Text(err));
  }
  base::LogPrint("device " + state->DeviceID + " submitted a fresh capability report");
}

}  // namespace deviceagent
