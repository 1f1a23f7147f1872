#pragma once
// Device enrolment: the bundled device agent, run once with "--device-setup"
// and the claim code and name as JSON on its standard input, claims a new
// Mac or refreshes a registered one; the app judges the outcome by its exit
// status alone. Also the Connections page in the browser.
#include <chrono>
#include <functional>
#include <string>

namespace window {
class Backend;
}

namespace setupapp {

struct Enrolment {
  std::string agentPath;  // the bundle's Contents/MacOS/olvenray-device-agent
  std::string statusURL;  // the Connections page, for "View Connections"
  std::function<void()> showConnectedActions;  // after a successful run
  // A setup still running after this is stopped and counts as failed.
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
};
// This app's: the bundled device agent and the background controls.
Enrolment thisAppsEnrolment(const std::string& statusURL);

// Runs one enrolment (new device) or refresh (existing) and shows its
// outcome. code is the claim-code field's text: emptied before the agent
// starts, so the code is not kept on screen. name is the name field's text.
void refreshDevice(window::Backend& backend, const Enrolment& enrolment, bool existing, std::string& code,
                   const std::string& name);
void refreshDevice(bool existing, std::string& code, const std::string& name, const std::string& statusURL);

// The service's Connections page; with claim, the address that opens its
// claim-code dialog.
std::string connectionsAddress(bool claim);
// Opens it in the browser and returns at once; when no browser takes it, an
// alert shows the address and can copy it.
void openOlvenrayConnections(window::Backend& backend, bool claim);
void openOlvenrayConnections(bool claim);

}  // namespace setupapp
