#pragma once
// OpenCode for the model on this Mac: the connect flow of the coding-tool
// menu. It opens the device's OpenCode page, waits until the service is
// ready for OpenCode on this Mac, takes the one-time setup code and the
// project folder, exchanges the code for a device grant, stores its
// credential and writes the project's files as one transaction; at the end
// it offers to start OpenCode in Terminal for that project.
#include <string>

#include "setup-app/clients/executables.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/clients/readiness.h"
#include "setup-app/core/transport.h"

namespace window {
class Backend;
}

namespace setupapp {

// What the flow reaches. Tests give their own.
struct OpenCodeConnection {
  std::string statePath;   // the device agent's state file
  std::string home;        // where the project records are kept
  std::string executable;  // the running app's own executable
  CodingTools tools;
  ReadinessTiming readiness;
  ClaudeTransport::Timeouts transport;
  CredentialServices credentials;
};
// This app's.
OpenCodeConnection thisAppsOpenCodeConnection();

// The flow with its own alerts; it never fails to its caller.
void showOpenCodeSetup(window::Backend& backend, const OpenCodeConnection& connection);
void showOpenCodeSetup();

}  // namespace setupapp
