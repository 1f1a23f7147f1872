#pragma once
// Pi for the model on this Mac: the connect flow of the coding-tool menu. It
// opens the device's Pi page, waits until the service is ready for Pi on this
// Mac, takes the one-time setup code and the project folder, exchanges the
// code for a device grant and stores its credential; then it qualifies the
// connection before anything is written into the project: the gateway checks
// and the disposable Pi workflow must pass and are reported to the service.
// Only then are the grant's Pi folder and the project's VS Code setting
// written. Any failure after the credential was stored reports the outcome
// and removes the credential again.
#include <functional>
#include <optional>
#include <string>

#include "setup-app/clients/executables.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/clients/pi/pi_workflow.h"
#include "setup-app/clients/readiness.h"
#include "setup-app/core/transport.h"

namespace window {
class Backend;
}

namespace setupapp {

// The Pi workflow with the client's token and the approved model, each of
// its checks run through the runner.
using PiWorkflowStep = std::function<void(const std::string& token, const std::string& model,
                                          const PiCheckRunner& run, const PiWorkflow& how)>;

// What the flow reaches. Tests give their own.
struct PiConnection {
  std::string statePath;   // the device agent's state file
  std::string executable;  // the running app's own executable
  CodingTools tools;
  ReadinessTiming readiness;
  ClaudeTransport::Timeouts transport;
  CredentialServices credentials;
  // The grant's Pi folder.
  std::function<std::string(const std::string& grant)> directory;
  PiWorkflow workflow;
  PiWorkflowStep verify;
  // Reported as the app's version; the bundle's when not given.
  std::optional<std::string> agentVersion;
};
// This app's: the real workflow of this user.
PiConnection thisAppsPiConnection();

// The flow with its own alerts; it never fails to its caller.
void showPiSetup(window::Backend& backend, const PiConnection& connection);
void showPiSetup();

}  // namespace setupapp
