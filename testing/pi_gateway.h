#pragma once
// The service's side of qualifying Pi on a Mac, played on a ServiceSim: the
// Pi gateway ("/device-client/v1/pi/chat/completions") with a canned answer
// for each of the five checks, and the Pi compatibility report of a device
// ("/device-agent/v1/devices/{id}/pi/{grant}/compatibility"), recorded.
// The setup-code exchange itself is ClientSetupService's.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/service_sim.h"

namespace testing_support {

class PiGatewayService {
 public:
  // Registers the calls on sim, which must outlive this object. Gateway
  // requests without a device client's bearer token ("ol_client_"), and
  // reports without the agent token, are answered 401.
  PiGatewayService(ServiceSim& sim, std::string device_id, std::string agent_token);
  ~PiGatewayService();

  // The check a gateway request belongs to ("authentication", "coding",
  // "automatic_tools", "tool_result", "streaming"), told by its first
  // message; "" for any other request.
  static std::string CheckOf(const base::json::Value& body);

  // Builds a check's answer from the request's body.
  using Answer = std::function<SimResponse(const base::json::Value& body)>;
  // Answers every later request of the check so (the canned answer without).
  void Script(const std::string& check, Answer answer);
  void Script(const std::string& check, SimResponse answer);

  // The canned answers: "OK"; a fenced add function; a call of the fixture
  // tool; a sentence quoting the tool result it was sent; a buffered stream
  // of "olvenray-" and "stream-check" ending in "data: [DONE]".
  static SimResponse Canned(const std::string& check, const base::json::Value& body);
  // {"choices":[{"message": message}]}
  static SimResponse Completion(const base::json::Value& message);
  // A completion whose message content is the text.
  static SimResponse Text(const std::string& text);
  // A buffered event stream: one "data: " event per piece, then the
  // terminator line when done.
  static SimResponse Stream(const std::vector<std::string>& pieces, bool done = true);

  // The gateway's requests, all or those of one check.
  std::vector<RecordedRequest> GatewayRequests(const std::string& check = "") const;

  // Answers to the reports, in order; then {"accepted":true}.
  ScriptedAnswers& Report() { return *report_; }
  // The reports received (whatever they were answered).
  std::vector<RecordedRequest> Reports() const;

 private:
  struct State;
  ServiceSim& sim_;
  std::string device_id_;
  std::shared_ptr<State> state_;
  std::shared_ptr<ScriptedAnswers> report_;
};

}  // namespace testing_support
