/*
 * Builds and runs the app's modal main window in one of two forms, chosen once by whether the
 * device agent's state file exists: a new-device form with name and claim-code fields, or a
 * registered form with more buttons. In the registered form, two start-up checks run as tasks of
 * checks_. Each posts its result to the main run loop, where it rewrites line1_ or line2_ and lays
 * the panel out again through renderStartupStatus. loop() maps the returned button tags, 1000
 * upward in addButton order, to actions until one of them ends the loop. Cancelling context_ ends
 * background work, and Shared keeps late completions away from a destroyed window.
 */
#include "setup-app/main_window.h"

#include "setup-app/core/device_state.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// Indexes into fields_->controls that follow the order of the two Add calls in the constructor, so
// reordering those calls means changing these.
constexpr int kFieldName = 0;
constexpr int kFieldCode = 1;

// A bundle without the short-version key, as when the program runs outside a bundle, shows
// "Unknown".
std::string Version(const bundle::InfoPlist& info) {
  auto v = info.String("CFBundleShortVersionString");
  return v ? *v : "Unknown";
}

}  // namespace

// What completions posted to the main run loop reach; gone once the window is.
struct MainWindow::Shared {
  // Held while a completion runs and while the destructor clears window, so a completion either
  // finishes before destruction goes on or sees nullptr and does nothing.
  std::mutex mu;
  MainWindow* window = nullptr;
};

MainWindow::MainWindow(window::Backend& backend, MainWindowSetup setup)
    : backend_(backend), setup_(std::move(setup)), alert_(backend), shared_(std::make_shared<Shared>()) {
  shared_->window = this;
  // Decided once here; the texts, the button list and so the meaning of tags 1002 to 1004 all
  // follow from it.
  existing_ = agentStateExists(setup_.statePath);
  alert_.messageText = existing_ ? "Refresh this Mac in Olvenray" : "Connect this Mac to Olvenray";
  std::string details =
      existing_ ? "Refresh this device\u2019s capabilities, then review its status in Connections."
                : "Generate a device claim code in Connections, then enter it below. Setup reports this Mac\u2019s "
                  "capabilities. Installing or starting a model requires your separate approval.";
  alert_.informativeText = "Installed version: " + Version(setup_.info) + "\n\n" + details;
  // Tags follow call order. The registered form gets 1000 Refresh, 1001 Cancel, 1002 Open
  // Connections, 1003 Background controls and 1004 Connect coding tools, while the new form stops
  // at 1002. Cancel must stay second because 1001 is also the close box's code.
  alert_.addButton(existing_ ? "Refresh device" : "Connect device");
  alert_.addButton("Cancel");
  alert_.addButton(existing_ ? "Open Connections" : "Get a claim code");
  if (existing_) {
    alert_.addButton("Background controls");
    alert_.addButton("Connect coding tools");
  }

  fields_ = std::make_shared<window::AccessoryView>();
  fields_->size = {360, 90};
  window::Control name;
  name.kind = window::ControlKind::kTextField;
  name.frame = {0, 55, 360, 25};
  name.placeholder = "Device name";
  name.text = setup_.hostName.empty() ? "My Mac" : setup_.hostName;
  window::Control code;
  code.kind = window::ControlKind::kSecureTextField;
  code.frame = {0, 15, 360, 25};
  code.placeholder = "Device claim code";
  fields_->Add(std::move(name));
  fields_->Add(std::move(code));

  // Only the new-device form attaches the fields. In the registered form their texts stay the
  // prefilled name and an empty code.
  if (!existing_) {
    alert_.accessoryView = fields_;
  } else {
    // base_ keeps the text without status lines, so renderStartupStatus rebuilds the informative
    // text on each update instead of appending to it.
    base_ = alert_.informativeText;
    line1_ = "Checking Agent update status\u2026 You can use the controls below.";
    line2_ = "Checking available updates\u2026";
    renderStartupStatus();
    // Started after the first render, so the placeholder lines show while the checks run.
    startChecks();
  }
}

// Clearing window first turns any completion still queued on the run loop into a no-op; cancelling
// then lets running checks stop early, and the wait keeps their tasks from running on past the
// window.
MainWindow::~MainWindow() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->window = nullptr;
  }
  context_.second();
  (void)checks_.Wait();  // the checks report through their completions only
}

void MainWindow::renderStartupStatus() {
  alert_.informativeText = base_ + "\n\n" + line1_ + "\n" + line2_;
  alert_.layout();
}

template <class T>
void MainWindow::runStartupCheck(std::function<T(const base::ContextPtr&)> work,
                                 std::function<void(T)> completion) {
  // Copies are captured rather than this, because the task may finish after the window is gone and
  // shared outlives it.
  std::shared_ptr<Shared> shared = shared_;
  window::Backend* backend = &backend_;
  checks_.Go([shared, backend, work = std::move(work),
              completion = std::move(completion)](const base::ContextPtr& ctx) -> base::Error {
    // The result sits behind a shared pointer because the posted lambda is not mutable: a value
    // captured directly would be const there and could not be moved into completion.
    auto result = std::make_shared<T>(work(ctx));
    backend->Post([shared, result, completion] {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->window != nullptr) completion(std::move(*result));
    });
    // The task never reports an error; success or failure travels only in the result's value.
    return nullptr;
  });
}

void MainWindow::startChecks() {
  // Both checks treat a missing action or any exception as nullopt, so each status line always
  // ends with a final text.
  runStartupCheck<std::optional<std::string>>(
      [f = setup_.actions.finishPendingMacUpdate](const base::ContextPtr& ctx) -> std::optional<std::string> {
        try {
          return f ? f(ctx) : std::nullopt;
        } catch (...) {
          return std::nullopt;
        }
      },
      [this](std::optional<std::string> text) {
        line1_ = text ? *text : "Agent update check completed.";
        renderStartupStatus();
      });
  runStartupCheck<std::optional<MacRelease>>(
      [f = setup_.actions.fetchMacRelease](const base::ContextPtr& ctx) -> std::optional<MacRelease> {
        try {
          return f ? f(ctx) : std::nullopt;
        } catch (...) {
          return std::nullopt;  // any failure is no release
        }
      },
      [this](std::optional<MacRelease> release) {
        // Stored before the branches, so tag 1005 in loop() finds a release only when this check
        // returned one.
        availableRelease_ = release;
        if (!release) {
          line2_ = "Could not check available updates. Reopen the app to retry.";
        } else {
          line2_ = "Available updates checked.";
          bool newer = false;
          try {
            // A throwing comparison counts as no newer release and leaves the plain checked text.
            newer = setup_.actions.updateAvailable && setup_.actions.updateAvailable(*release);
          } catch (...) {
          }
          if (newer) {
            alert_.messageText = "Device Agent update available";
            line2_ = "Latest version: " + release->version + "\nStatus: " +
                     (release->policy == "required" ? "Update required" : "Optional update") + "\n" +
                     release->reason;
            // After the five registered-form buttons this becomes tag 1005. The flag keeps it from
            // being added twice should this completion run again.
            if (!updateButtonAdded_) {
              alert_.addButton("Update Device Agent");
              updateButtonAdded_ = true;
            }
          }
        }
        renderStartupStatus();
      });
}

bool MainWindow::submitClaim() {
  // A reference into the field while name is a copy; neither is changed here.
  std::string& code = fields_->controls[kFieldCode].text;
  const std::string name = fields_->controls[kFieldName].text;
  // Whitespace-only input counts as empty, so a code of "  \n" is refused and the form is shown
  // again.
  if (trimWhitespaceAndNewlines(code).empty() || trimWhitespaceAndNewlines(name).empty()) {
    window::AlertSpec alert;
    alert.message = "Enter a device name and claim code";
    alert.buttons = {"Get a claim code", "Back"};
    // 1000 is the alert's first button, Get a claim code; Back or any other answer just returns to
    // the form.
    if (backend_.RunAlert(alert) == 1000) setup_.actions.openOlvenrayConnections(true);
    return false;
  }
  // The outcome is not checked: returning true ends the app whether enrolment succeeded or not.
  setup_.actions.refreshDevice(false, code, name, setup_.statusURL);
  return true;
}

int MainWindow::run() {
  const int status = loop();
  // Ends the background work started from the window as soon as the loop is left.
  context_.second();
  return status;
}

int MainWindow::loop() {
  for (;;) {
    const int code = alert_.runModal();
    switch (code) {
      case 1000:
        if (!existing_) {
          // Once enrolment has run the app ends, whatever its outcome.
          if (submitClaim()) return 0;
        } else {
          // In the registered form the fields are not shown, and the window stays open after the
          // refresh.
          setup_.actions.refreshDevice(true, fields_->controls[kFieldCode].text,
                                       fields_->controls[kFieldName].text, setup_.statusURL);
        }
        break;
      case 1002:
        setup_.actions.openOlvenrayConnections(!existing_);
        break;
      case 1003:
        // The new-device form has only three buttons, so 1003 and 1004 cannot come from a button
        // there; these guards end the loop instead.
        if (!existing_) return 0;
        setup_.actions.showConnectedActions();
        break;
      case 1004:
        if (!existing_) return 0;
        showCodingConnectionMenu(backend_, setup_.info, setup_.actions);
        break;
      case 1005:
        // Tag 1005 exists only after the release check added its button; without a stored release
        // the loop ends rather than dereferencing.
        if (!availableRelease_) return 0;
        setup_.actions.runMacUpdate(*availableRelease_);
        break;
      default:  // 1001: Cancel or the close box
        return 0;
    }
  }
}

// Five base items, plus two when OlvenrayPiQualified is true and one when OlvenrayQualifiedHosts
// is true, which gives 5 to 8; a missing key counts as false. Titles must match the comparisons in
// showCodingConnectionMenu exactly.
std::vector<std::string> codingConnectionItems(const bundle::InfoPlist& info) {
  std::vector<std::string> items = {
      "Model on this Mac \u2014 Claude Code", "Organisation model \u2014 Claude Code",
      "Model on this Mac \u2014 OpenCode",    "Organisation model \u2014 OpenCode",
      "Refresh connected Claude Code project",
  };
  if (info.Bool("OlvenrayPiQualified").value_or(false)) {
    items.push_back("Model on this Mac \u2014 Pi");
    items.push_back("Organisation model \u2014 Pi");
  }
  if (info.Bool("OlvenrayQualifiedHosts").value_or(false)) items.push_back("Choose model host");
  return items;
}

void showCodingConnectionMenu(window::Backend& backend, const bundle::InfoPlist& info,
                              const MainWindowActions& actions) {
  auto popup = std::make_shared<window::AccessoryView>();
  popup->size = {320, 28};
  window::Control c;
  c.kind = window::ControlKind::kPopUp;
  c.frame = {0, 0, 320, 28};
  c.items = codingConnectionItems(info);
  c.selected = 0;
  popup->Add(std::move(c));
  window::AlertSpec alert;
  alert.message = "Connect a coding tool";
  alert.informative = "Choose the model connection and coding tool to configure on this Mac.";
  alert.accessory = popup;
  alert.buttons = {"Continue", "Cancel"};
  // 1000 is Continue; Cancel or closing the alert returns without acting.
  if (backend.RunAlert(alert) != 1000) return;
  const std::string title = popup->SelectedTitle(0);
  // Dispatch goes by title, so an item without a matching branch here does nothing.
  if (title == "Choose model host") {
    actions.showHostSelection();
  } else if (title == "Refresh connected Claude Code project") {
    actions.showClaudeModelRefresh();
  } else if (title == "Model on this Mac \u2014 Claude Code") {
    actions.showClaudeSetup();
  } else if (title == "Organisation model \u2014 Claude Code") {
    actions.showTeamSetup("claude_code");
  } else if (title == "Model on this Mac \u2014 OpenCode") {
    actions.showOpenCodeSetup();
  } else if (title == "Organisation model \u2014 OpenCode") {
    actions.showTeamSetup("opencode");
  } else if (title == "Model on this Mac \u2014 Pi") {
    actions.showPiSetup();
  } else if (title == "Organisation model \u2014 Pi") {
    actions.showTeamSetup("pi");
  }
}

}  // namespace setupapp
