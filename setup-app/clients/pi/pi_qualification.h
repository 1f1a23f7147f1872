#pragma once
// The Pi qualification: before Pi is connected to the model on this Mac, the
// client's own fresh token must show that the service's Pi gateway serves the
// model the way Pi uses it (a plain answer, a small coding answer, an
// automatic tool call, an answer built on a tool result, a streamed answer).
// The record keeps each check's outcome, also those of the Pi workflow, and
// sends them to the service as the Pi compatibility report.
#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "setup-app/clients/contract.h"
#include "setup-app/core/transport.h"

namespace setupapp {

class PiQualification {
 public:
  // Every check the contract requires, "not_run".
  PiQualification(ClientContract contract, std::string device, std::string grant, std::string agentToken);
  PiQualification(const PiQualification&) = delete;
  PiQualification& operator=(const PiQualification&) = delete;

  std::map<std::string, std::string> checks;  // "not_run", "passed" or "failed"
  std::string stage = "authentication";       // the check started last
  std::string clientVersion = "unavailable";  // Pi's, set by the connect flow
  const ClientContract contract;
  const std::string device;
  const std::string grant;
  const std::string agentToken;
  // The bundle's CFBundleShortVersionString, "unknown" without one.
  std::string agentVersion;
  ClaudeTransport::Timeouts transport;

  // Records the body's outcome under the check's name. Throws the check's
  // ClaudeSetupFailure (no code) when the body throws anything.
  void run(const std::string& check, const std::function<void()>& body);
  // The five gateway checks in order, with the client's token and the
  // approved model; stops at the first failure, throwing its message.
  void gateway(const std::string& token, const std::string& model);
  // Sends the compatibility report. Throws the transport's failure.
  void report();

  // "none", or the failed check (else the stage) followed by "_failed".
  std::string reasonCode() const;
  // The report's body.
  base::json::Value reportBody() const;
};

// The text of a chat-completions answer: the first choice's message content
// when it is a string, else "".
std::string piText(const base::json::Value& answer);
// The content pieces of a buffered event stream's "data: " lines, joined.
std::string piStreamText(const std::string& stream);

// The message a failed check shows ("Pi coding verification failed. ...").
std::string piCheckFailure(const std::string& check);

}  // namespace setupapp
