#pragma once
// The Pi workflow check: the installed Pi does a small coding task headless
// in a disposable workspace against the model on this Mac, with a private
// configuration and the client's fresh token, and four checks judge what it
// did ("client_read", "client_implemented", "client_tested",
// "client_verified"). The workspace is removed whatever the outcome.
//
// Failures are thrown: ClaudeSetupFailure with the owner's text (a failed
// check's message comes from the check runner), or PlatformFailure.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup-app/clients/executables.h"

namespace setupapp {

// Runs one named check: records its outcome and throws the check's message
// when the body throws. The Pi qualification record provides it.
using PiCheckRunner = std::function<void(const std::string& check, const std::function<void()>& body)>;

// Where the workflow finds its programs and how long each may take.
struct PiWorkflow {
  CodingTools tools;           // Pi's places and the home folder
  std::string temporaryRoot;   // where the workspace is made
  std::string serviceBaseURL;  // the service the private configuration points at
  std::string interpreter = "/usr/bin/python3";
  std::chrono::milliseconds piLimit{std::chrono::seconds(600)};
  std::chrono::milliseconds testLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds scriptLimit{std::chrono::seconds(15)};
};
// This user's: the home folder from $HOME, the temporary root from $TMPDIR
// (or "/tmp", see claudeTemporaryRoot), the service of this build.
PiWorkflow defaultPiWorkflow();

// The whole workflow with the client's access token and the approved model;
// each of the four checks goes through run.
void verifyPiClient(const std::string& token, const std::string& model, const PiCheckRunner& run,
                    const PiWorkflow& how = defaultPiWorkflow());

// A workflow check that did not pass; never shown (the check runner's
// message replaces it).
class PiWorkflowError : public std::runtime_error {
 public:
  PiWorkflowError() : std::runtime_error("Pi workflow check failed") {}
};

// The interpreter with the arguments in the folder, as code Pi wrote is run
// (with resource limits, its whole group ended at the limit and once it
// exits); its output and errors, when it exits with status 0. Throws
// PiWorkflowError otherwise, PlatformFailure when it cannot be started.
std::string runPython(const std::vector<std::string>& args, const std::string& folder,
                      std::chrono::milliseconds limit, const PiWorkflow& how);

// The workspace's own unit tests, found by discovery, pass: at least one
// ran and the report says OK. Throws as runPython.
void verifyPiTests(const std::string& workspace, const PiWorkflow& how);

}  // namespace setupapp
