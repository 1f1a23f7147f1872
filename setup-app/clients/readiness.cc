/*
 * Checks preflight replies and runs the readiness wait. awaitClientReadiness shows a window with a
 * Close button, then posts to the client's preflight path in a loop, passing each reply through
 * claudeSetupState. A ready reply returns true, a blocked reply throws the service's message, and
 * a waiting or replacement reply shows that message and pauses before the next request. The
 * ClaudeWaitControl flag set by Close is read after each request and pause and ends the wait with
 * false.
 */
#include "setup-app/clients/readiness.h"

#include <memory>

#include "platform/window/window.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

const char* const kUnsupported =
    "Olvenray returned an unsupported setup state. Update the app and review device setup in your browser. No "
    "setup code is needed yet.";
const char* const kNoMessage = "Review device setup in Olvenray.";
const char* const kContinue =
    "\n\nContinue in your browser. No setup code is needed yet. This window continues when the device is ready.";

}  // namespace

std::string claudeSetupState(const base::json::Value& reply) {
  // A non-object reply, a wrong version and an unknown state all give the same message.
  if (!reply.is_object()) throw ClaudeSetupFailure(kUnsupported);
  auto version = reply.find("version");
  // A JSON number (never a Boolean) whose value is 1.
  if (version == reply.end() || !version->is_number() || version->get<double>() != 1.0) {
    throw ClaudeSetupFailure(kUnsupported);
  }
  auto state = reply.find("state");
  if (state == reply.end() || !state->is_string()) throw ClaudeSetupFailure(kUnsupported);
  const std::string word = state->get<std::string>();
  // Any other word, even a well-formed string, is refused rather than treated as waiting.
  if (word != "ready" && word != "waiting" && word != "replacement" && word != "blocked") {
    throw ClaudeSetupFailure(kUnsupported);
  }
  return word;
}

bool awaitClientReadiness(window::Backend& backend, const std::string& device, const std::string& token,
                          const std::string& client, const std::string& label, const ReadinessTiming& timing) {
  ClaudeWaitControl control;
  window::ProgressSpec spec;
  spec.title = "Connect " + label;
  spec.text = "Checking this Mac's setup requirements\u2026";
  spec.content = {470, 190};
  spec.label = {20, 65, 430, 105};
  // control is declared before the window, so it outlives the button's callback.
  spec.button = window::ProgressButton{"Close", {175, 15, 120, 32}, [&control] { control.cancel(); }};
  // Ordered out on every way out of the wait, before anything else is shown.
  std::unique_ptr<window::ProgressWindow> shown = backend.ShowProgress(spec);

  const std::string path = "/device-agent/v1/devices/" + device + "/" + client + "/preflight";
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the deadline, a pressed Close still wins over the timeout failure.
      if (control.cancelled) return false;
      throw ClaudeSetupFailure("Setup is still waiting for device readiness. Continue the reviewed setup in "
                               "Olvenray, then reopen Connect " +
                               label + ". Project settings were not changed.");
    }
    // The transport turns the run loop while it waits, so Close stays live;
    // a failed request reports its failure even after Close.
    ClaudeTransport transport;
    transport.timeouts = timing.transport;
    base::json::Value reply = transport.post(path, token, base::json::Value::object());
    if (control.cancelled) return false;
    const std::string state = claudeSetupState(reply);
    if (state == "ready") return true;

    std::string message = kNoMessage;
    auto m = reply.find("message");
    // A missing or non-string message keeps kNoMessage.
    if (m != reply.end() && m->is_string()) message = m->get<std::string>();
    shown->SetText(message + kContinue);
    // The text is set first, so the window shows the blocking reason too.
    if (state == "blocked") throw ClaudeSetupFailure(message);

    // Returns early once Close is pressed, checked every slice of the pause.
    window::WaitUntil([&control] { return control.cancelled; }, std::chrono::steady_clock::now() + timing.pause,
                      timing.slice);
    if (control.cancelled) return false;
  }
}

}  // namespace setupapp
