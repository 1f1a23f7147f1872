#include "setup-app/enrolment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "base/service.h"
#include "platform/bundle/bundle.h"
#include "platform/window/window.h"
#include "setup-app/background_agent.h"
#include "setup-app/blocking.h"

namespace setupapp {

namespace {

// How often the agent is fed and looked at while the window's loop turns.
constexpr auto kLook = std::chrono::milliseconds(10);

// Overwritten before it is freed: it holds the claim code.
struct SecretText {
  std::string text;
  ~SecretText() { std::fill(text.begin(), text.end(), '\0'); }
};

void showLaunchFailure(window::Backend& backend) {
  window::AlertSpec alert;
  alert.message = "Could not launch device setup";
  alert.informative = "Reinstall the signed Olvenray Device Agent package, then try again.";
  backend.RunAlert(alert);
}

void showSetupFailure(window::Backend& backend, bool existing, const std::string& statusURL) {
  window::AlertSpec alert;
  if (existing) {
    alert.message = "Device refresh could not finish";
    alert.informative =
        "Your saved registration was preserved. Olvenray could not finish updating this Mac\u2019s capabilities. "
        "View Connections to check device access, then reopen the Agent to retry. Opening Connections does not "
        "confirm a successful refresh.";
  } else {
    alert.message = "Setup could not finish";
    alert.informative =
        "Check your internet connection and device access in Connections, then reopen this app. If registration "
        "succeeded, reopening refreshes that device. Otherwise, generate a fresh claim code and try again.";
  }
  alert.buttons = {"View Connections", "Close"};
  if (backend.RunAlert(alert) == 1000) backend.OpenURL(statusURL, nullptr);
}

// Feeds the input to the child's standard input a slice at a time, so a
// child that reads slowly, or not at all, never stops the run loop.
class InputFeeder {
 public:
  InputFeeder(base::UniqueFd fd, const std::string& data) : fd_(std::move(fd)), data_(data) {}
  // False when the input could not be delivered for another reason than the
  // child having gone (whose exit status then tells the outcome).
  bool Feed() {
    while (fd_.valid() && offset_ < data_.size()) {
      ssize_t n = base::WriteNoSigpipe(fd_.get(), data_.data() + offset_, data_.size() - offset_);
      if (n > 0) {
        offset_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EPIPE) break;
      failed_ = true;
      break;
    }
    if (fd_.valid() && ::close(fd_.release()) != 0 && errno != EINTR) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  base::UniqueFd fd_;
  const std::string& data_;
  size_t offset_ = 0;
  bool failed_ = false;
};

}  // namespace

Enrolment thisAppsEnrolment(const std::string& statusURL) {
  Enrolment e;
  e.agentPath = bundle::Bundle::Main().Executable("olvenray-device-agent");
  e.statusURL = statusURL;
  e.showConnectedActions = [] { showConnectedActions(); };
  return e;
}

void refreshDevice(window::Backend& backend, const Enrolment& enrolment, bool existing, std::string& code,
                   const std::string& name) {
  auto progress = backend.ShowProgress({"Olvenray Device Agent", "Connecting securely to Olvenray\u2026", {360, 100},
                                        {25, 40, 320, 25}});
  // Written straight into one buffer, so the code has no other copy.
  SecretText input;
  input.text.reserve(64 + 6 * (code.size() + name.size()));
  input.text = "{\"claim_code\":";
  base::json::AppendString(input.text, existing ? std::string_view() : std::string_view(code));
  input.text += ",\"display_name\":";
  base::json::AppendString(input.text, name);
  input.text += "}";
  std::fill(code.begin(), code.end(), '\0');
  code.clear();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    progress->Close();
    showLaunchFailure(backend);
    return;
  }
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
  base::ProcessSpec cmd;
  cmd.path = enrolment.agentPath;
  cmd.args = {"--device-setup"};
  cmd.extra_fds = {{0, read_end.get()}};
  // Its messages are not shown; the null device takes any amount of them.
  auto child = base::Process::Start(cmd);
  read_end.reset();
  if (!child.ok()) {
    progress->Close();
    showLaunchFailure(backend);
    return;
  }
  InputFeeder feeder(std::move(write_end), input.text);
  base::Process& agent = **child;
  auto ran = runBlocking(base::Context::Background(), enrolment.limit,
                         [&](const base::ContextPtr& ctx) -> std::optional<int> {
                           while (!ctx->Done()) {
                             if (!feeder.Feed()) return std::nullopt;
                             if (auto status = agent.TryWait()) return status;
                             (void)ctx->WaitFor(kLook);
                           }
                           return std::nullopt;
                         });
  std::optional<int> status = ran ? *ran : std::nullopt;
  progress->Close();
  if (feeder.failed()) {
    child->reset();  // stopped: it never got its whole input
    showLaunchFailure(backend);
    return;
  }
  if (status && *status == 0) {
    if (enrolment.showConnectedActions) enrolment.showConnectedActions();
    return;
  }
  child->reset();  // one that outlived the limit is stopped here
  showSetupFailure(backend, existing, enrolment.statusURL);
}

void refreshDevice(bool existing, std::string& code, const std::string& name, const std::string& statusURL) {
  if (window::Backend* b = window::Current()) refreshDevice(*b, thisAppsEnrolment(statusURL), existing, code, name);
}

std::string connectionsAddress(bool claim) {
  std::string address = base::ServiceBaseURL() + "/connections/dedicated-hardware";
  if (claim) address += "?connect_device=1#claim-device";
  return address;
}

void openOlvenrayConnections(window::Backend& backend, bool claim) {
  const std::string address = connectionsAddress(claim);
  window::Backend* b = &backend;
  backend.OpenURL(address, [b, address](bool opened) {
    // A browser that took it is in front now; there is nothing to hide here.
    if (opened) return;
    window::AlertSpec alert;
    alert.message = "Could not open your browser";
    alert.informative = "Open this address in your browser to continue:\n\n" + address +
                        "\n\nYour device details are still in the Agent.";
    alert.buttons = {"Copy address", "Back"};
    if (b->RunAlert(alert) == 1000) b->SetPasteboard(address);
  });
}

void openOlvenrayConnections(bool claim) {
  if (window::Backend* b = window::Current()) openOlvenrayConnections(*b, claim);
}

}  // namespace setupapp
