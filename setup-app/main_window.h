#pragma once
// The main window: the new-device form (name and claim code) or the
// registered form (refresh, background controls, coding tools, updates),
// with two start-up checks filling in its status lines while it is shown.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Waits for start-up checks still running.
  ~MainWindow();

  // Runs the window's loop until the owner leaves; returns the exit status.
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
  void runStartupCheck(std::function<T()> work, std::function<void(T)> completion);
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
  // The checks take no context: their work ends by its own deadlines.
  base::TaskGroup checks_{base::Context::Background()};
};

// The coding-tool chooser.
void showCodingConnectionMenu(window::Backend& backend, const bundle::InfoPlist& info,
                              const MainWindowActions& actions);
// Its items, in order, for this bundle.
std::vector<std::string> codingConnectionItems(const bundle::InfoPlist& info);

}  // namespace setupapp
