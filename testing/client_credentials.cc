/*
 * Simulates the service's token renewal and compatibility routes for device and team grants. One
 * shared State holds each grant's current pair, the answers already given per renewal id, the
 * scripted responses and the renewal log. The sim's handlers and the public setters reach that
 * State only under its mutex. A grant must be issued before its tokens can be renewed. A renewal
 * rotates the pair and stores its answer, so a retry with the same renewal id gets the identical
 * reply instead of a second rotation.
 */
#include "testing/client_credentials.h"

#include "base/crypto.h"
#include "testing/signed_config.h"

namespace testing_support {

struct ClientCredentialService::State {
  // The token state of one grant. team picks which refresh route serves it. consumedBy keeps spent
  // refresh tokens, so a retry sent with an old token is still recognised, but only together with
  // the renewal id that spent it.
  struct Grant {
    bool team = false;
    Pair current;
    std::map<std::string, std::string> answers;           // renewal id -> answer body
    std::map<std::string, std::string> consumedBy;        // old refresh token -> renewal id
    base::json::Value compatibility;
  };
  mutable std::mutex mu;
  std::map<std::string, Grant> grants;
  std::chrono::seconds renewedLifetime{3600};
  std::chrono::milliseconds delay{0};
  std::deque<SimResponse> scripted;
  std::vector<Renewal> renewals;

  static std::string Token(const char* prefix) { return prefix + base::HexEncode(base::RandomBytes(16).value()); }

  static Pair NewPair(bool team, std::chrono::seconds lifetime) {
    return {Token(team ? "ol_team_" : "ol_client_"), Token(team ? "ol_team_refresh_" : "ol_refresh_"),
            ExpiresIn(lifetime)};
  }

  static std::string Bearer(const RecordedRequest& req) {
    const std::string h = req.Header("Authorization");
    // Only a header that starts exactly with "Bearer " yields a token, with those 7 characters
    // dropped. Any other header gives an empty token.
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
  }

  SimResponse Refresh(const RecordedRequest& req, bool team) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string token = Bearer(req);
    auto body = base::json::ParseExact(req.body);
    if (!body.ok() || !body->is_object() || !(*body).contains("renewal_id") || !(*body)["renewal_id"].is_string()) {
      return SimResponse::Json(400, R"({"error":"invalid_request"})");
    }
    const std::string id = (*body)["renewal_id"].get<std::string>();
    // A request matches a grant of the route's kind if it carries that grant's current refresh
    // token, or a spent one sent again with the renewal id that spent it. A request that matches
    // no grant gets 401 and is not logged.
    for (auto& [name, g] : grants) {
      if (g.team != team) continue;
      const bool current = token == g.current.refresh;
      auto consumed = g.consumedBy.find(token);
      const bool repeat = consumed != g.consumedBy.end() && consumed->second == id;
      if (!current && !repeat) continue;
      // Only a request that matched a grant uses a scripted response, so the script stays queued
      // past malformed or unknown requests. The pair is not rotated, so the same refresh token
      // still works afterwards.
      if (!scripted.empty()) {
        SimResponse r = scripted.front();
        scripted.pop_front();
        renewals.push_back({name, id, false, true});
        return r;
      }
      // Replay is keyed by renewal id alone. If id "r1" renewed token A into B, then A or B sent
      // with "r1" both get that stored answer, and B stays current.
      auto answered = g.answers.find(id);
      if (answered != g.answers.end()) {
        renewals.push_back({name, id, true, false});
        SimResponse r = SimResponse::Json(200, answered->second);
        r.delay = delay;
        return r;
      }
      if (!current) break;
      // The state changes before the delayed answer goes out. A client that gives up and retries
      // with the same id therefore takes the replay path above.
      g.consumedBy[token] = id;
      g.current = NewPair(team, renewedLifetime);
      std::string answer = base::json::Write(base::json::Value{{"token", g.current.access},
                                                               {"refresh_token", g.current.refresh},
                                                               {"access_expires_at", g.current.expiresAt}}).value();
      g.answers[id] = answer;
      renewals.push_back({name, id, false, false});
      SimResponse r = SimResponse::Json(200, answer);
      r.delay = delay;
      return r;
    }
    return SimResponse::Json(401, R"({"error":"invalid_token"})");
  }

  SimResponse Compatibility(const RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string token = Bearer(req);
    for (auto& [name, g] : grants) {
      // Only a device grant's current access token is accepted. Access tokens replaced by a
      // renewal, and grants without a compatibility object, get 401.
      if (!g.team && token == g.current.access && !g.compatibility.is_null()) {
        return SimResponse::Json(200, base::json::Write(g.compatibility).value());
      }
    }
    return SimResponse::Json(401, R"({"error":"invalid_token"})");
  }
};

ClientCredentialService::ClientCredentialService(ServiceSim& sim) : state_(std::make_shared<State>()) {
  // The handlers keep the state alive for as long as the sim may call them.
  auto state = state_;
  sim.On("POST", "/device-client/v1/refresh", [state](const RecordedRequest& r) { return state->Refresh(r, false); });
  sim.On("POST", "/team-client/v1/refresh", [state](const RecordedRequest& r) { return state->Refresh(r, true); });
  sim.On("GET", "/device-client/v1/compatibility",
         [state](const RecordedRequest& r) { return state->Compatibility(r); });
}

ClientCredentialService::~ClientCredentialService() = default;

ClientCredentialService::Pair ClientCredentialService::Issue(const std::string& grant, bool team,
                                                             std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Creates the grant or replaces an existing grant's pair. Its stored answers, spent tokens and
  // compatibility stay, so old renewal ids still replay.
  State::Grant& g = state_->grants[grant];
  g.team = team;
  g.current = State::NewPair(team, lifetime);
  return g.current;
}

ClientCredentialService::Pair ClientCredentialService::Current(const std::string& grant) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->grants.find(grant);
  // An unknown grant gives an empty pair.
  return it == state_->grants.end() ? Pair{} : it->second.current;
}

void ClientCredentialService::SetRenewedLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Only renewals made after this call use the new lifetime.
  state_->renewedLifetime = lifetime;
}

void ClientCredentialService::SetRefreshDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->delay = delay;
}

void ClientCredentialService::ScriptNextRefresh(SimResponse response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Responses queue in order, one per matching refresh request.
  state_->scripted.push_back(std::move(response));
}

void ClientCredentialService::SetCompatibility(const std::string& grant, base::json::Value reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Creates the grant entry if it was not issued yet; it then has no tokens until Issue.
  state_->grants[grant].compatibility = std::move(reply);
}

std::vector<ClientCredentialService::Renewal> ClientCredentialService::Renewals() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->renewals;
}

}  // namespace testing_support
