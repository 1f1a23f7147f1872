/*
 * Simulates the service's setup calls: per-client preflight and code-exchange routes for one
 * device, and a single team exchange route. Each service keeps its state in a shared State, which
 * is captured by the sim's handlers and guarded by its own mutex. A test registers codes with
 * AcceptCode before the app exchanges them. An accepted code is removed, a new or given grant is
 * issued through the ClientCredentialService (which then answers that grant's renewals), and the
 * grant is logged for IssuedGrants.
 */
#include "testing/client_setup.h"

#include <random>
#include <set>

namespace testing_support {

namespace {

// Builds a random id of 32 hex digits in 8-4-4-4-12 groups (36 characters). The first digit of the
// third group is set to 4, as in a version-4 UUID. Both services share the static generator, hence
// the lock.
std::string NewGrant() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += hex[rng() % 16];
  }
  s[14] = '4';
  return s;
}

}  // namespace

struct ClientSetupService::State {
  std::mutex mu;
  std::string device_id, agent_token;
  // A client's entry is created empty on first lookup. An empty queue means the default "ready"
  // reply.
  std::map<std::string, std::deque<SimResponse>> preflight;  // client -> answers
  struct Code {
    std::string model;
    base::json::Value compatibility;
  };
  std::map<std::string, Code> codes;
  std::deque<SimResponse> scripted_exchanges;
  std::vector<Issued> issued;
  ClientCredentialService* credentials = nullptr;

  // The whole header must equal "Bearer " plus the device's agent token.
  bool Authorized(const RecordedRequest& r) const { return r.Header("Authorization") == "Bearer " + agent_token; }

  SimResponse Preflight(const RecordedRequest& r, const std::string& client) {
    std::lock_guard<std::mutex> lock(mu);
    if (!Authorized(r)) return SimResponse::Json(401, R"({"error":"invalid_token"})");
    auto& answers = preflight[client];
    if (answers.empty()) return ClientSetupService::Preflight("ready");
    SimResponse answer = answers.front();
    // The last answer is never popped, so it repeats. With answers {A, B}, successive requests get
    // A, B, B, B.
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }

  SimResponse Exchange(const RecordedRequest& r, const std::string& client) {
    std::lock_guard<std::mutex> lock(mu);
    if (!Authorized(r)) return SimResponse::Json(401, R"({"error":"invalid_token"})");
    // The scripted answer is taken before the body is read. Any authorized exchange uses it, even
    // a malformed one, and no code is consumed. Requests that fail authorization leave it queued.
    if (!scripted_exchanges.empty()) {
      SimResponse answer = scripted_exchanges.front();
      scripted_exchanges.pop_front();
      return answer;
    }
    auto body = base::json::ParseExact(r.body);
    if (!body.ok() || !body->is_object() || !body->contains("code") || !(*body)["code"].is_string()) {
      return SimResponse::Json(400, R"({"error":"invalid_request"})");
    }
    const std::string code = (*body)["code"].get<std::string>();
    auto found = codes.find(code);
    if (found == codes.end()) return SimResponse::Json(403, R"({"error":"invalid_setup_code"})");
    // The code leaves the map before the grant is issued, so a second exchange of the same code
    // gets 403.
    Code c = std::move(found->second);
    codes.erase(found);  // one use only
    const std::string grant = NewGrant();
    // Issue takes the credential service's lock while this one is held. Passing the same
    // compatibility object there makes the grant's compatibility route answer with what this reply
    // carries.
    auto pair = credentials->Issue(grant, false);
    credentials->SetCompatibility(grant, c.compatibility);
    issued.push_back({client, code, grant, pair});
    base::json::Value reply = {{"grant_id", grant},
                               {"token", pair.access},
                               {"refresh_token", pair.refresh},
                               {"access_expires_at", pair.expiresAt},
                               {"model", c.model},
                               {"compatibility", c.compatibility}};
    return SimResponse::Json(200, base::json::Write(reply).value());
  }
};

ClientSetupService::ClientSetupService(ServiceSim& sim, ClientCredentialService& credentials, std::string device_id,
                                       std::string agent_token)
    : sim_(sim), state_(std::make_shared<State>()) {
  state_->device_id = std::move(device_id);
  state_->agent_token = std::move(agent_token);
  state_->credentials = &credentials;
  auto state = state_;
  // Preflights rebuilds this same path to find a client's recorded preflight requests.
  const std::string base = "/device-agent/v1/devices/" + state_->device_id + "/";
  for (const std::string client : {"claude-code", "opencode", "pi"}) {
    sim.On("POST", base + client + "/preflight",
           [state, client](const RecordedRequest& r) { return state->Preflight(r, client); });
    sim.On("POST", base + client + "/exchange",
           [state, client](const RecordedRequest& r) { return state->Exchange(r, client); });
  }
}

ClientSetupService::~ClientSetupService() = default;

SimResponse ClientSetupService::Preflight(const std::string& state, const std::string& message) {
  base::json::Value reply = {{"version", 1}, {"state", state}};
  if (!message.empty()) reply["message"] = message;
  return SimResponse::Json(200, base::json::Write(reply).value());
}

void ClientSetupService::SetPreflight(const std::string& client, std::vector<SimResponse> answers) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces any earlier answers for the client.
  state_->preflight[client] = std::deque<SimResponse>(answers.begin(), answers.end());
}

base::json::Value ClientSetupService::Compatibility(const std::string& model, const std::string& client_id,
                                                    int64_t context) {
  // output_limit is 4096 for a context of 16384 tokens or more, and a quarter of the context below
  // that: 32768 gives 4096, 8192 gives 2048.
  return {{"version", 4},
          {"client_id", client_id},
          {"model", model},
          {"budget_policy", "adapt"},
          {"streaming_mode", "buffered"},
          {"context_limit", context},
          {"output_limit", context >= 16384 ? 4096 : context / 4},
          {"request_timeout_seconds", 120},
          {"plan_hash", std::string(64, 'a')},
          {"required_checks",
           {"authentication", "coding", "automatic_tools", "tool_result", "streaming", "client_read",
            "client_implemented", "client_tested", "client_verified"}}};
}

void ClientSetupService::AcceptCode(const std::string& code, const std::string& model,
                                    base::json::Value compatibility) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A later call for the same code replaces its model and compatibility.
  state_->codes[code] = {model, std::move(compatibility)};
}

void ClientSetupService::ScriptNextExchange(SimResponse response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripted_exchanges.push_back(std::move(response));
}

std::vector<ClientSetupService::Issued> ClientSetupService::IssuedGrants() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->issued;
}

std::vector<RecordedRequest> ClientSetupService::Preflights(const std::string& client) const {
  return sim_.RequestsTo("/device-agent/v1/devices/" + state_->device_id + "/" + client + "/preflight");
}

struct TeamSetupService::State {
  std::mutex mu;
  struct Code {
    std::string client, model, grant;
  };
  std::map<std::string, Code> codes;
  std::set<std::string> expired;
  std::deque<Answer> scripted;
  std::vector<ClientSetupService::Issued> issued;
  ClientCredentialService* credentials = nullptr;

  SimResponse Exchange(const RecordedRequest& r) {
    // A unique_lock, so the lock can be released before a scripted answer runs.
    std::unique_lock<std::mutex> lock(mu);
    std::optional<Answer> answer;
    // The scripted answer is taken whatever the request turns out to be. Unlike the device
    // exchange, it also answers a refusal, and then gets no reply.
    if (!scripted.empty()) {
      answer = std::move(scripted.front());
      scripted.pop_front();
    }
    std::optional<base::json::Value> reply;
    SimResponse refusal;
    auto body = base::json::ParseExact(r.body);
    if (!body.ok() || !body->is_object() || !body->contains("code") || !(*body)["code"].is_string()) {
      refusal = SimResponse::Json(400, R"({"error":"invalid_request"})");
    } else if (const std::string code = (*body)["code"].get<std::string>(); expired.count(code) != 0) {
      refusal = SimResponse::Json(410, R"({"error":"team_setup_code_expired"})");
    } else if (auto found = codes.find(code); found == codes.end()) {
      refusal = SimResponse::Json(403, R"({"error":"invalid_team_setup_code"})");
    } else {
      Code c = std::move(found->second);
      codes.erase(found);  // one use only
      // A given grant id that already exists has its pair replaced in the credential service.
      const std::string grant = c.grant.empty() ? NewGrant() : c.grant;
      auto pair = credentials->Issue(grant, true);
      issued.push_back({c.client, code, grant, pair});
      reply = base::json::Value{{"client_id", c.client},
                                {"grant_id", grant},
                                {"token", pair.access},
                                {"refresh_token", pair.refresh},
                                {"access_expires_at", pair.expiresAt},
                                {"model", c.model}};
    }
    // Releasing the lock lets a slow answer wait without blocking the test thread's calls on this
    // service. By now the code is spent and the grant issued, whatever the answer returns.
    lock.unlock();  // the scripted answer may take its time
    if (answer) return (*answer)(reply);
    // Every refusal branch sets refusal, so it is returned only when reply is empty.
    return reply ? Reply(*reply) : refusal;
  }
};

TeamSetupService::TeamSetupService(ServiceSim& sim, ClientCredentialService& credentials)
    : sim_(sim), state_(std::make_shared<State>()) {
  state_->credentials = &credentials;
  auto state = state_;
  sim.On("POST", "/team-client/v1/exchange", [state](const RecordedRequest& r) { return state->Exchange(r); });
}

TeamSetupService::~TeamSetupService() = default;

void TeamSetupService::AcceptCode(const std::string& code, const std::string& client, const std::string& model,
                                  const std::string& grant) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->codes[code] = {client, model, grant};
}

void TeamSetupService::ExpireCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->expired.insert(code);
}

void TeamSetupService::ScriptNextExchange(Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripted.push_back(std::move(answer));
}

SimResponse TeamSetupService::Reply(const base::json::Value& reply) {
  return SimResponse::Json(200, base::json::Write(reply).value());
}

std::vector<ClientSetupService::Issued> TeamSetupService::IssuedGrants() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->issued;
}

std::vector<RecordedRequest> TeamSetupService::Exchanges() const { return sim_.RequestsTo("/team-client/v1/exchange"); }

}  // namespace testing_support
