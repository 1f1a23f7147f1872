#pragma once
// The service simulator: an HTTPS server on 127.0.0.1 with a test CA made
// afresh for each instance. It records every request and answers as each
// test scripts it. Creating one points this process's HTTP client (test
// builds) at it: its CA is trusted and each of its hosts:443 is mapped to
// its loopback port, so URLs keep their production form.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string host;   // Host header without the port
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  base::Headers headers;
  std::string body;
  std::string Header(const std::string& name) const;  // "" when absent
};

// Writes body bytes; returns false once the client has gone away.
using StreamWrite = std::function<bool(const char* data, size_t len)>;

struct SimResponse {
  int status = 200;
  std::string body;
  base::Headers headers;
  // Waits before answering (the head included).
  std::chrono::milliseconds delay{0};
  // When set, the body is produced by this function instead of `body`
  // (chunked unless content_length >= 0 is given). Return false to cut the
  // connection (an endless or short body).
  std::function<bool(const StreamWrite& write)> stream;
  long long content_length = -1;

  static SimResponse Json(int status, const std::string& json_text);
  static SimResponse Status(int status);
};

class ServiceSim {
 public:
  using Handler = std::function<SimResponse(const RecordedRequest&)>;

  // Serves the production service host plus `extra_hosts` (all in the
  // certificate and all mapped to the loopback port).
  explicit ServiceSim(std::vector<std::string> extra_hosts = {});
  ~ServiceSim();
  ServiceSim(const ServiceSim&) = delete;
  ServiceSim& operator=(const ServiceSim&) = delete;

  int port() const;
  // PEM file of the test CA (in a temporary folder removed with the sim).
  const std::string& ca_file() const;
  // The sim's own server certificate (it names 127.0.0.1 and the sim's
  // hosts) and its private key, as PEM: for a test server of bytes the sim
  // cannot produce, trusted as the sim is.
  struct Identity {
    std::string cert_pem, key_pem;
  };
  const Identity& ServerIdentity() const;
  // The production service base URL ("https://<host>"), reaching this sim.
  std::string ServiceBaseURL() const;
  // The device-agent API base URL: ServiceBaseURL() + "/device-agent/v1".
  std::string DeviceAgentURL() const;
  // "https://127.0.0.1:<port>" for calls that take a URL directly.
  std::string LoopbackURL() const;
  // The same routes over plain HTTP on a loopback port of their own, as the
  // loopback qualification target of the background service reaches them:
  // "http://127.0.0.1:<plain port>/device-agent/v1".
  int plain_port() const;
  std::string PlainDeviceAgentURL() const;

  // Scripts an answer: method ("GET", "POST", or "*") and a path matched as a
  // whole by the ECMAScript regex. Later registrations win over earlier ones.
  // Unscripted requests get 404.
  void On(const std::string& method, const std::string& path_regex, Handler handler);
  void Reset();  // drops handlers and recorded requests

  std::vector<RecordedRequest> Requests() const;
  // Requests whose path matches the regex.
  std::vector<RecordedRequest> RequestsTo(const std::string& path_regex) const;

  // Environment for a child process built with test hooks, so it trusts and
  // reaches this sim too: OLVENRAY_TEST_CA_FILE and OLVENRAY_TEST_CONNECT_TO.
  std::map<std::string, std::string> ChildEnv() const;
  // The host-to-loopback mappings ("host:443:127.0.0.1:port", comma separated).
  std::string ConnectTo() const;

  // Called with each request and the status it is answered with (before any
  // delay), from the connection's thread.
  void SetRequestObserver(std::function<void(const RecordedRequest&, int status)> observer);

  // Ed25519 test signing key, generated per sim.
  std::string PublicKeyBase64() const;  // raw 32-byte key, standard base64
  std::string Sign(const std::string& message) const;  // raw 64-byte signature
  std::string SignBase64(const std::string& message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How long sims created from now on keep an idle connection open (60 s,
// the sim's wait for a slow client's first request, unless set; benchmarks
// set what a production front end keeps).
void SetSimKeepAlive(std::chrono::seconds idle);

// The production service host (from the build setting).
std::string ServiceHost();

// The request endpoints of the device-agent API for one device on a sim:
// - GET .../devices/{id}/requests/next takes the next queued answer, 204
//   once the queue is empty;
// - POST .../devices/{id}/requests/{request}/response records a completion
//   and answers 204 unless scripted otherwise;
// - GET .../devices/{id}/requests/{request}/control answers
//   {"cancel":false} unless scripted otherwise.
class DeviceRequests {
 public:
  // A request as the service queues it. Generation and deadline are left
  // out when empty; `payload` is put into the envelope as raw JSON text
  // (left out when empty), so tests choose its exact bytes.
  struct Envelope {
    std::string id;
    std::string payload;
    std::string policy;
    std::string path = "/v1/chat/completions";
    std::string generation;
    std::string deadline;
  };
  static std::string EnvelopeJSON(const Envelope& envelope);

  DeviceRequests(ServiceSim& sim, std::string device_id);

  void Queue(const Envelope& envelope);
  // Any answer to one poll (another status, garbage, a slow answer).
  void QueueAnswer(SimResponse answer);
  // One poll's answer made when the poll arrives (a deadline counted from it).
  void QueueAnswer(ServiceSim::Handler handler);
  void SetCompletionAnswer(ServiceSim::Handler handler);
  void SetCompletionAnswer(SimResponse answer);
  void SetControlAnswer(ServiceSim::Handler handler);
  void SetControlAnswer(SimResponse answer);

  std::vector<RecordedRequest> Polls() const;
  std::vector<RecordedRequest> Completions() const;
  std::vector<RecordedRequest> ControlCalls() const;

 private:
  struct State;
  ServiceSim& sim_;
  std::string device_id_;
  std::shared_ptr<State> state_;
};

// Answers one scripted endpoint: queued answers in order, then the standing
// answer. Safe from the sim's connection threads.
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(SimResponse standing) : standing_([standing](const RecordedRequest&) { return standing; }) {}
  void Queue(SimResponse answer);
  void SetStanding(SimResponse answer);
  void SetStanding(ServiceSim::Handler handler);
  SimResponse Next(const RecordedRequest& request);

 private:
  std::mutex mu_;
  std::deque<SimResponse> queue_;
  ServiceSim::Handler standing_;
};

// The older relay control plane below ServiceBaseURL() + prefix:
// POST /register (200), GET /poll (queued envelopes, then 204) and
// POST /requests/{id}/response (204).
class RelayControlPlane {
 public:
  explicit RelayControlPlane(ServiceSim& sim, std::string prefix = "/relay");
  std::string URL() const;

  ScriptedAnswers& Register() { return *register_; }
  ScriptedAnswers& Poll() { return *poll_; }
  ScriptedAnswers& Completion() { return *completion_; }
  void Queue(const DeviceRequests::Envelope& envelope);

  std::vector<RecordedRequest> Registrations() const;
  std::vector<RecordedRequest> Polls() const;
  std::vector<RecordedRequest> Completions() const;

 private:
  ServiceSim& sim_;
  std::string prefix_;
  std::shared_ptr<ScriptedAnswers> register_, poll_, completion_;
};

// The service's cloud-VM agent API below ServiceBaseURL() +
// "/cloud-vm-agent/v1", for any agent id:
// - POST /claims/complete (404 unless scripted), POST /claims/enroll (204)
// - POST /agents/{id}/capability-reports (202), GET /agents/{id}/configuration
//   (404 unless scripted), POST /agents/{id}/ready (202)
// - GET /agents/{id}/requests/next (queued envelopes, then 204),
//   POST /agents/{id}/requests/{request}/response (204)
class CloudVMAgentAPI {
 public:
  explicit CloudVMAgentAPI(ServiceSim& sim);
  std::string URL() const;
  // {"agent_id","agent_token"}
  static std::string AuthorityJSON(const std::string& agent_id, const std::string& agent_token);

  ScriptedAnswers& Claim() { return *claim_; }
  ScriptedAnswers& Enrollment() { return *enroll_; }
  ScriptedAnswers& CapabilityReport() { return *capability_; }
  ScriptedAnswers& Configuration() { return *configuration_; }
  ScriptedAnswers& Ready() { return *ready_; }
  ScriptedAnswers& Poll() { return *poll_; }
  ScriptedAnswers& Completion() { return *completion_; }
  void Queue(const DeviceRequests::Envelope& envelope);

  std::vector<RecordedRequest> Claims() const;
  std::vector<RecordedRequest> Enrollments() const;
  std::vector<RecordedRequest> CapabilityReports() const;
  std::vector<RecordedRequest> ConfigurationFetches() const;
  std::vector<RecordedRequest> ReadyReports() const;
  std::vector<RecordedRequest> Polls() const;
  std::vector<RecordedRequest> Completions() const;

 private:
  ServiceSim& sim_;
  std::shared_ptr<ScriptedAnswers> claim_, enroll_, capability_, configuration_, ready_, poll_, completion_;
};

}  // namespace testing_support
