#pragma once
// The main window: the new-device form (name and claim code) or the
// registered form (refresh, background controls, coding tools, updates),
// with two start-up checks filling in its status lines while it is shown.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tasks.h"
#include "platform/bundle/bundle.h"
#include "platform/window/window.h"
#include "setup-app/actions.h"
#include "setup-app/panel.h"

namespace setupapp {

struct MainWindowSetup {
  std::string statusURL;   // the Connections page
  std::string statePath;   // the device agent's state file
  std::string hostName;    // the computer's name; "" gives "My Mac"
  bundle::InfoPlist info;  // the bundle's information property list
  MainWindowActions actions;
};

class MainWindow {
 public:
  MainWindow(window::Backend& backend, MainWindowSetup setup);
  // Ends the start-up checks still running and waits for them.
  ~MainWindow();

  // Runs the window's loop until the owner leaves; returns the exit status.
  // Leaving the window ends its context, and the checks with it.
  int run();

  HostSetupPanel& panel() { return alert_; }
  bool existing() const { return existing_; }

 private:
  struct Shared;
  void renderStartupStatus();
  void startChecks();
  // Runs work on a task of checks_ and hands its result to completion on the
  // main run loop.
  template <class T>
  void runStartupCheck(std::function<T(const base::ContextPtr&)> work, std::function<void(T)> completion);
  int loop();
  // Hands the fields to enrolment; false when they were incomplete.
  bool submitClaim();

  window::Backend& backend_;
  MainWindowSetup setup_;
  bool existing_ = false;
  HostSetupPanel alert_;
  window::AccessoryPtr fields_;
  std::string base_;
  std::string line1_, line2_;
  std::optional<MacRelease> availableRelease_;
  bool updateButtonAdded_ = false;
  std::shared_ptr<Shared> shared_;
  // The window is the root of the windowed app: what it starts in the
  // background ends when it closes.
  std::pair<base::ContextPtr, base::CancelFunc> context_ = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup checks_{context_.first};
};

// The coding-tool chooser.
void showCodingConnectionMenu(window::Backend& backend, const bundle::InfoPlist& info,
                              const MainWindowActions& actions);
// Its items, in order, for this bundle.
std::vector<std::string> codingConnectionItems(const bundle::InfoPlist& info);

}  // namespace setupapp
