/*
 * Runs the windowed app and returns its exit status. It picks a window backend: in test-hook
 * builds a scripted one when OLVENRAY_WINDOW_SCRIPT is set, otherwise Qt. It installs that backend
 * globally and fills a MainWindowSetup with the status URL, state path, host name, bundle info and
 * default actions. Then it runs the main window and uninstalls the backend only after the window
 * has been destroyed.
 */
#include "setup-app/windowed.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/service.h"
#include "platform/bundle/bundle.h"
#include "platform/window/qt_backend.h"
#include "setup-app/core/device_state.h"
#include "setup-app/main_window.h"

#ifdef OLVENRAY_TEST_HOOKS
#include "platform/window/scripted_backend.h"
#endif

namespace setupapp {

namespace {

std::string LocalHostName() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when it
  // is truncated. A failure gives an empty name.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

int runWindowedApp(int argc, char** argv) {
  std::shared_ptr<window::Backend> backend;
#ifdef OLVENRAY_TEST_HOOKS
  // Test builds: a script answers every dialog and a transcript records them.
  if (const char* script = std::getenv("OLVENRAY_WINDOW_SCRIPT"); script != nullptr && *script != '\0') {
    const char* transcript = std::getenv("OLVENRAY_WINDOW_TRANSCRIPT");
    auto scripted = window::ScriptedBackend::FromFiles(script, transcript != nullptr ? transcript : "");
    // A script that cannot be loaded ends the run with status 1 before any window is shown.
    if (!scripted.ok()) {
      std::cerr << base::Text(scripted.error()) << "\n";
      return 1;
    }
    backend = *scripted;
  }
#endif
  if (!backend) {
    backend = window::CreateQtBackend(
        argc, argv, "OlvenraySetup: no display is available; open Olvenray Device Agent in a desktop session.");
    // The application icon is set only for the Qt backend, and only when the bundle has one.
    if (auto icon = bundle::Bundle::Main().IconPath()) window::SetApplicationIcon(*icon);
  }
  window::Install(backend);

  MainWindowSetup setup;
  setup.statusURL = base::ServiceBaseURL() + "/connections/dedicated-hardware";
  auto state = agentStatePath();
  // With no state path the window gets an empty one rather than failing.
  setup.statePath = state.ok() ? *state : "";
  setup.hostName = LocalHostName();
  setup.info = bundle::Bundle::Main().info;
  setup.actions = defaultMainWindowActions();
  int status = 0;
  {
    MainWindow main(*backend, std::move(setup));
    status = main.run();
  }  // the start-up checks ended with the window and are joined here
  // Uninstalled only after the window's scope, so the backend stays installed while the window and
  // its joined checks end.
  window::Install(nullptr);
  return status;
}

}  // namespace setupapp
