// Legacy relay: the mode chosen when no other applies.
#include "device-agent/legacy_relay.h"

#include <arpa/inet.h>

#include "agent/api.h"
#include "base/log.h"
#include "device-agent/forwarding.h"
#include "device-agent/modes.h"
#include "device-agent/polling.h"

namespace deviceagent {
namespace {

// Per-request time-out of the relay client. It covers each health check, model list, registration,
// poll and completion call made through that client.
constexpr std::chrono::seconds kRelayTimeout{55};
// The most redirects one call may follow under check_redirect.
constexpr int kRelayRedirects = 10;

std::string TrimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only the literal "localhost" and loopback address literals count. Other host names are not
// resolved and are treated as remote.
bool LoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The relay token travels only over https, or over http to this machine.
bool SecureOrLoopback(const base::Url& url) {
  return url.scheme == "https" || (url.scheme == "http" && LoopbackHost(url.host));
}

// GET url: true for a status from 200 to 299; the body is not read.
bool RuntimeHealthy(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  auto resp = client.Do(ctx, req, 1);
  return resp.ok() && resp->status >= 200 && resp->status <= 299;
}

}  // namespace

base::Result<relaySettings> checkRelaySettings(const std::string& control_plane, const std::string& runtime,
                                               const std::string& model, const std::string& token) {
  // Trimming comes before the emptiness check, so a URL given as just "/" counts as missing.
  relaySettings s{TrimOneSlash(control_plane), TrimOneSlash(runtime), model, token};
  if (s.ControlPlane.empty() || s.Runtime.empty() || s.Model.empty() || s.Token.empty()) {
    return base::NewError("control-plane, runtime, model, and OLVENRAY_RELAY_TOKEN are required");
  }
  // The relay token goes to the control plane with every call.
  auto url = base::ParseUrl(s.ControlPlane);
  if (!url.ok()) return base::WrapPrefix("invalid control-plane URL", url.error());
  if (!SecureOrLoopback(*url)) {
    return base::NewError("control-plane URL must use https unless its host is a loopback address");
  }
  return s;
}

base::HttpClient relayClient() {
  base::HttpClientOptions options;
  options.timeout = kRelayTimeout;
  options.redirects = base::RedirectPolicy::kStandard;
  // Replaces the client's own count, so it counts too.
  options.check_redirect = [](const std::string& next, int requests_made) -> base::Error {
    if (requests_made > kRelayRedirects) {
      return base::NewError("stopped after " + std::to_string(kRelayRedirects) + " redirects");
    }
    auto url = base::ParseUrl(next);
    if (!url.ok()) return url.error();
    if (!SecureOrLoopback(*url)) return base::NewError("redirect must use https unless its host is a loopback address");
    return nullptr;
  };
  return base::HttpClient(options);
}

base::Result<std::vector<std::string>> decodeModelIDs(const base::json::Value& list) {
  // One error value serves every shape failure, so the message does not say which member was
  // wrong.
  const base::Error shape = base::NewError("invalid model list: unexpected JSON type");
  std::vector<std::string> ids;
  if (list.is_null()) return ids;
  if (!list.is_object()) return shape;
  auto data = list.find("data");
  if (data == list.end() || data->is_null()) return ids;
  if (!data->is_array()) return shape;
  for (const auto& entry : *data) {
    std::string id;
    // A null entry adds an empty id, so {"data":[{"id":"a"},null]} gives ["a",""]. A non-object
    // entry, or an id that is not text, fails the whole list.
    if (!entry.is_null() && (!entry.is_object() || !base::json::GetString(entry, "id", id))) return shape;
    ids.push_back(std::move(id));
  }
  return ids;
}

base::Error registerRuntime(const base::ContextPtr& ctx, const base::HttpClient& client,
                            const relaySettings& settings) {
  // Health is checked first, and any failure there, including an unreachable runtime, is reported
  // only as "health check failed".
  if (!RuntimeHealthy(ctx, client, settings.Runtime + "/health")) return base::NewError("health check failed");

  base::HttpRequest models;
  models.url = settings.Runtime + "/v1/models";
  auto success = [](int status) { return status >= 200 && status <= 299; };
  // Only a 2xx status is accepted for the model list, and at most kPollAnswerLimit of it is read.
  auto resp = client.DoJSON(ctx, models, success, kPollAnswerLimit);
  if (!resp.ok() || !resp->value) return base::NewError("model list failed");
  const base::Result<base::json::Value>& list = *resp->value;
  if (!list.ok()) return list.error();
  auto ids = decodeModelIDs(*list);
  if (!ids.ok()) return ids.error();

  // Every served id is reported, duplicates included, while served records whether the approved
  // model is among them.
  bool served = false;
  base::json::Value model_ids = base::json::Value::array();
  for (const auto& id : *ids) {
    served = served || id == settings.Model;
    model_ids.push_back(id);
  }
  if (!served) return base::NewError("approved model " + base::Quote(settings.Model) + " is not served");

  base::json::Value body = base::json::Value::object();
  body["health"] = base::json::Value{{"healthy", true}};
  body["model_ids"] = std::move(model_ids);
  // Sorted keys give {"health":{"healthy":true},"model_ids":[...]}.
  auto text = base::json::Write(body, base::json::KeyOrder::kSorted);
  if (!text.ok()) return base::WrapPrefix("encode registration", text.error());
  // The answer is not read.
  auto answer = agent::DeviceCallFollowingRedirects(ctx, client, "POST", settings.ControlPlane + "/register",
                                                    settings.Token, *text, 0, 0);
  if (!answer.ok()) return answer.error();
  // Registration must answer exactly 200, whereas completions expect 204.
  if (answer->head.status != 200) return base::NewError("register returned " + answer->head.Line());
  return nullptr;
}

base::Error relayPollOnce(const base::ContextPtr& ctx, const base::HttpClient& client, const relaySettings& settings,
                          const relaySchedule& schedule) {
  auto resp = agent::DeviceCallFollowingRedirects(ctx, client, "GET", settings.ControlPlane + "/poll", settings.Token,
                                                  std::nullopt, 200, kPollAnswerLimit);
  if (!resp.ok()) return resp.error();
  // 204 means there is no work. The pause happens here, so relayLoop polls again at once after a
  // served request.
  if (resp->head.status == 204) {
    (void)base::Sleep(ctx, schedule.EmptyPoll);  // an ended context ends the loop itself
    return nullptr;
  }
  if (resp->head.status != 200) return base::NewError("poll returned " + resp->head.Line());
  auto envelope = decodeRequestEnvelope(*resp->value, resp->text);
  if (!envelope.ok()) return envelope.error();
  // The id goes into the completion URL, which carries the token.
  if (!validRequestID(envelope->ID)) return base::NewError("invalid request identity");
  const std::string response_url = settings.ControlPlane + "/requests/" + envelope->ID + "/response";
  // The relay's completion is unfenced and follows redirects, and whatever status the runtime
  // returns is posted back.
  return forwardRuntimeResponse(ctx, client, settings.Runtime, response_url, settings.Token, *envelope,
                                /*follow_redirects=*/true);
}

void relayLoop(const base::ContextPtr& ctx, const base::HttpClient& client, const relaySettings& settings,
               const relaySchedule& schedule) {
  while (!ctx->Done()) {
    // Only failures pause the loop. A failure seen after the context has ended is not logged, and
    // an end during the FailedPoll wait returns at once.
    if (auto err = relayPollOnce(ctx, client, settings, schedule)) {
      if (ctx->Done()) return;
      base::LogPrint("relay poll failed: " + base::Text(err));
      if (ctx->WaitFor(schedule.FailedPoll)) return;
    }
  }
}

base::Error runLegacyRelay(const std::string& control_plane, const std::string& runtime, const std::string& model,
                           const std::string& relay_token) {
  auto settings = checkRelaySettings(control_plane, runtime, model, relay_token);
  if (!settings.ok()) return settings.error();
  const base::HttpClient client = relayClient();
  const base::ContextPtr ctx = base::Context::Background();
  // Registration runs once, before any poll, and its failure ends the mode without polling.
  if (auto err = registerRuntime(ctx, client, *settings)) {
    return base::WrapPrefix("private runtime registration failed", err);
  }
  relayLoop(ctx, client, *settings, relaySchedule{});
  return base::NewError("legacy relay stopped");  // only an ended context gets here
}

}  // namespace deviceagent
