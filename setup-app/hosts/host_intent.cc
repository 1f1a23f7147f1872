/*
 * Implements the app side of the service's host-intent API. createHostIntent makes two proofs,
 * posts only the verifier's digest, and wraps the reply in a HostSelectionSession whose private
 * post adds the verifier and instance to every later body. HostInstallSession reaches that post as
 * a friend for the installation actions, while request limits every other caller to read-only
 * ones. The parsers turn host lists and status replies into labelled targets and offers, checking
 * each service field before use. pendingHostSetup keeps one Keychain item holding the intent of an
 * installation still awaiting its hand-off.
 */
#include "setup-app/hosts/host_intent.h"

#include <cstdint>

#include "base/crypto.h"
#include "base/http.h"
#include "base/service.h"
#include "setup-app/clients/digest.h"
#include "setup-app/clients/team_setup.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/transport.h"

namespace setupapp {

namespace {

using base::json::Value;

const char* const kIntentsPath = "/agent-setup/host-intents";
const char* const kInvalidDestination = "Olvenray returned an invalid approval destination.";
const char* const kIncompleteHosts = "Olvenray returned incomplete host information.";
const char* const kIncompleteQualification = "Olvenray returned incomplete qualification information.";
const char* const kMiddleDot = " \u00b7 ";

// Caps on list sizes; a longer list fails instead of being truncated.
constexpr size_t kMaxHosts = 200;
constexpr size_t kMaxOptions = 100;
constexpr size_t kMaxOffers = 200;

using base::json::StringMember;
using base::json::StringMemberOr;

bool IsTrue(const Value& object, const char* key) {
  auto it = object.find(key);
  // Only a JSON boolean true counts; the string "true" or the number 1 does not.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool IsUUIDText(const Value& object, const char* key) {
  const std::string* text = StringMember(object, key);
  return text != nullptr && isUUID(*text);
}

// An integer of at least `least`, when the member holds one.
std::optional<int64_t> Integer(const Value& object, const char* key, int64_t least) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would wrap when read as int64_t, so it is rejected first.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const int64_t v = it->get<int64_t>();
  // Example: queue_limit 0 passes with least 0, but concurrent_requests 0 fails with least 1.
  if (v < least) return std::nullopt;
  return v;
}

bool IsDigest(const std::string& s) {
  // Exactly 64 lowercase hexadecimal digits; an uppercase "A" fails.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsClient(const std::string& client) { return client == "opencode" || client == "claude_code"; }

}  // namespace

bool hostArrayOfObjects(const Value& v) {
  if (!v.is_array()) return false;
  for (const Value& e : v) {
    if (!e.is_object()) return false;
  }
  return true;
}

std::string hostRandomProof() {
  auto bytes = base::RandomBytes(32);
  // When no random bytes can be had, setup stops rather than going on without a proof.
  if (!bytes.ok()) throw HostSetupFailure("Could not create a private setup session.");
  return sha256HexString(*bytes);
}

std::string hostProofDigest(const std::string& text) { return sha256HexString(base::Sha256Digest(text)); }

std::string hostAuthorizationURL(const std::string& url, const std::string& intent, const std::string& stage) {
  auto parsed = base::ParseUrl(url);
  if (!parsed.ok()) throw HostSetupFailure(kInvalidDestination);
  const base::Url& u = *parsed;
  // The parser lowers the scheme and host and drops empty parts; the text
  // itself must already be the exact page, so nothing it would normalise
  // (an empty query, an "@", a dot segment, an escape) can pass either.
  if (u.scheme != "https" || u.host != base::ServiceHost()) throw HostSetupFailure(kInvalidDestination);
  if (!u.port.empty() || !u.user.empty() || !u.password.empty() || !u.query.empty() || !u.fragment.empty()) {
    throw HostSetupFailure(kInvalidDestination);
  }
  if (stage != "authorize" && stage != "review" && stage != "capacity") throw HostSetupFailure(kInvalidDestination);
  const std::string path = std::string(kIntentsPath) + "/" + intent + "/" + stage;
  if (u.path != path || url != "https://" + base::ServiceHost() + path) throw HostSetupFailure(kInvalidDestination);
  // Returned unchanged, so what the browser opens is exactly the string just checked.
  return url;
}

// ---- Sessions -------------------------------------------------------------------

HostSelectionSession::HostSelectionSession(std::string intent, std::string verifier, std::string instance,
                                           HostSend send)
    : intent_(std::move(intent)), verifier_(std::move(verifier)), instance_(std::move(instance)),
      send_(std::move(send)) {
  // Only the proofs' length is checked here, not that they are hexadecimal.
  if (!isUUID(intent_) || verifier_.size() != 64 || instance_.size() != 64) {
    throw HostSetupFailure("Invalid host selection session.");
  }
}

Value HostSelectionSession::post(const std::string& action, const Value& fields) const {
  // Fields that are not an object become an empty body.
  Value body = fields.is_object() ? fields : Value::object();
  // The proofs go last and replace any field of the same name.
  body.erase("verifier");
  body.erase("client_instance");
  body["verifier"] = verifier_;
  body["client_instance"] = instance_;
  // The intent's UUID form, checked in the constructor, keeps it to a single path segment.
  return send_(std::string(kIntentsPath) + "/" + intent_ + "/" + action, body);
}

Value HostSelectionSession::request(const std::string& action, const Value& fields) const {
  // post itself is private; only HostInstallSession, as a friend, reaches the other actions such
  // as select or consume.
  if (action != "status" && action != "demand" && action != "preview") {
    throw HostSetupFailure("This selection only previews available capacity.");
  }
  return post(action, fields);
}

Value HostSelectionSession::preview(const HostSelectionTarget& target) const {
  Value reply = request("preview", Value{{"device_id", target.deviceID},
                                         {"configuration_digest", target.configuration},
                                         {"demand_id", target.demandID}});
  auto host = reply.find("host");
  auto option = reply.find("option");
  // The reply must mark itself read-only and carry one host object and one option object.
  if (!IsTrue(reply, "read_only") || host == reply.end() || !host->is_object() || option == reply.end() ||
      !option->is_object()) {
    throw HostSetupFailure("Selection could not be rechecked. Refresh the available hosts.");
  }
  // Host and option are recombined into a one-host list so the same parser checks them; a host no
  // longer ready or freshly assessed, or an option no longer eligible, yields no target and fails
  // below.
  Value rechecked = *host;
  rechecked["options"] = Value::array({*option});
  auto targets = hostSelectionTargets(Value::array({rechecked}));
  // Any change in device, configuration digest or demand id from the owner's pick rejects the
  // preview.
  if (targets.empty() || targets[0].deviceID != target.deviceID ||
      targets[0].configuration != target.configuration || targets[0].demandID != target.demandID) {
    throw HostSetupFailure("Host access or qualification changed. Refresh the available hosts.");
  }
  return reply;
}

std::string HostInstallSession::select(const HostSelectionTarget& target, const std::string& sharing) const {
  if (sharing != "owner_only" && sharing != "assigned_members") {
    throw HostSetupFailure("Choose who may use this model connection.");
  }
  Value reply = selection_.post("select", Value{{"device_id", target.deviceID},
                                                {"configuration_digest", target.configuration},
                                                {"sharing_policy", sharing}});
  // A review address other than this intent's exact review page makes select throw.
  return hostAuthorizationURL(StringMemberOr(reply, "review_url"), selection_.intent(), "review");
}

void HostInstallSession::resume(const std::string& previous) const {
  // The previous intent must be a UUID and differ from this one; resuming an intent onto itself is
  // refused.
  if (!isUUID(previous) || previous == selection_.intent()) {
    throw HostSetupFailure("Previous installation approval is unavailable.");
  }
  (void)selection_.post("resume", Value{{"previous_intent_id", previous}});
}

std::string HostInstallSession::status(const HostAssignedOffer& offer) const {
  Value reply = selection_.post("connection-status", Value{{"offer_id", offer.id}, {"client_id", offer.client}});
  // Only the code's text is returned; what it means is left to the caller.
  return StringMemberOr(reply, "code", "unknown");
}

void HostInstallSession::choose(const HostAssignedOffer& offer) const {
  (void)selection_.post("offer", Value{{"offer_id", offer.id}, {"client_id", offer.client}});
}

void HostInstallSession::returnCloud(const std::string& handoff, const std::string& offer,
                                     const std::string& client) const {
  if (!isUUID(handoff) || !isUUID(offer) || !IsClient(client)) {
    throw HostSetupFailure("Cloud continuation is unavailable.");
  }
  Value reply =
      selection_.post("cloud-return", Value{{"handoff_id", handoff}, {"offer_id", offer}, {"client_id", client}});
  // Only an "approved" state lets the call return; any other throws, so the caller never moves on
  // to the installation wait.
  if (StringMemberOr(reply, "state") != "approved") {
    throw HostSetupFailure("Cloud deployment or capacity qualification is not ready.");
  }
}

std::string HostInstallSession::consume(const std::string& client) const {
  if (!IsClient(client)) throw HostSetupFailure("Choose a supported coding client.");
  Value reply = selection_.post("consume", Value{{"client_id", client}});
  const std::string code = StringMemberOr(reply, "code");
  // The reply must echo the same client, carry a code that acceptableTeamCode accepts and a UUID
  // grant id; the code is then returned as received.
  if (!StringMember(reply, "client_id") || StringMemberOr(reply, "client_id") != client ||
      !StringMember(reply, "code") || !acceptableTeamCode(code) || !IsUUIDText(reply, "grant_id")) {
    throw HostSetupFailure("Olvenray returned incomplete personal client access.");
  }
  return code;
}

HostIntent createHostIntent(std::shared_ptr<HostTransport> transport) {
  // The verifier's digest goes to the service now and the verifier itself only with later actions,
  // while the instance is sent in full every time.
  const std::string verifier = hostRandomProof();
  const std::string instance = hostRandomProof();
  // The lambda shares ownership of the transport, so the transport lives as long as any copy of
  // send held by the session.
  HostSend send = [transport](const std::string& path, const Value& body) { return transport->post(path, body); };
  Value reply = send(kIntentsPath, Value{{"verifier_hash", hostProofDigest(verifier)}, {"client_instance", instance}});
  if (!StringMember(reply, "id") || !StringMember(reply, "authorization_url")) {
    throw HostSetupFailure("Olvenray returned an incomplete setup session.");
  }
  // The constructor rejects an id that is not a UUID before it reaches the address check.
  HostSelectionSession session(StringMemberOr(reply, "id"), verifier, instance, std::move(send));
  std::string url = hostAuthorizationURL(StringMemberOr(reply, "authorization_url"), session.intent(), "authorize");
  return HostIntent{std::move(session), std::move(url)};
}

// ---- Parsers --------------------------------------------------------------------

std::vector<HostSelectionTarget> hostSelectionTargets(const Value& hosts) {
  if (!hosts.is_array()) throw HostSetupFailure(kIncompleteHosts);
  // More hosts than kMaxHosts fail the list rather than being cut.
  if (hosts.size() > kMaxHosts) throw HostSetupFailure("Too many hosts were returned. Refresh your selection.");
  // Every host is checked before any is skipped: a malformed one fails the
  // whole list.
  for (const Value& host : hosts) {
    if (!host.is_object() || !IsUUIDText(host, "id") || !StringMember(host, "display_name")) {
      throw HostSetupFailure(kIncompleteHosts);
    }
    auto options = host.find("options");
    // This pass also guarantees every host has an "options" member, which the const lookup in the
    // second pass relies on.
    if (options == host.end() || !hostArrayOfObjects(*options) || options->size() > kMaxOptions) {
      throw HostSetupFailure(kIncompleteHosts);
    }
  }
  std::vector<HostSelectionTarget> targets;
  for (const Value& host : hosts) {
    // Hosts not ready or not freshly assessed are skipped silently, but an eligible option on a
    // kept host that lacks a field fails the whole list.
    if (!IsTrue(host, "ready") || !IsTrue(host, "assessment_fresh")) continue;
    const std::string id = StringMemberOr(host, "id");
    const std::string name = StringMemberOr(host, "display_name");
    for (const Value& option : host["options"]) {
      if (!IsTrue(option, "eligible")) continue;
      auto concurrent = Integer(option, "concurrent_requests", 1);
      auto queue = Integer(option, "queue_limit", 0);
      if (!StringMember(option, "configuration_digest") || !IsDigest(StringMemberOr(option, "configuration_digest")) ||
          !IsUUIDText(option, "demand_id") || !StringMember(option, "model") || !concurrent || !queue) {
        throw HostSetupFailure(kIncompleteQualification);
      }
      HostSelectionTarget t;
      t.deviceID = id;
      t.configuration = StringMemberOr(option, "configuration_digest");
      t.demandID = StringMemberOr(option, "demand_id");
      t.model = StringMemberOr(option, "model");
      t.label = name + kMiddleDot + id + kMiddleDot + t.model + kMiddleDot + std::to_string(*concurrent) +
                " simultaneous / " + std::to_string(*queue) + " waiting";
      targets.push_back(std::move(t));
    }
  }
  return targets;
}

std::vector<HostAssignedOffer> hostAssignedOffers(const Value& status) {
  std::vector<HostAssignedOffer> offers;
  auto list = status.is_object() ? status.find("offers") : status.end();
  // Unlike the host list, a missing, malformed or oversized offer list yields no offers instead of
  // failing.
  if (list == status.end() || !hostArrayOfObjects(*list) || list->size() > kMaxOffers) return offers;
  for (const Value& entry : *list) {
    // Offers for other clients are not this app's to connect.
    if (!StringMember(entry, "client_id") || !IsClient(StringMemberOr(entry, "client_id"))) continue;
    // Only an offer for a supported client that lacks a UUID id, a name or a model fails the list.
    if (!IsUUIDText(entry, "offer_id") || !StringMember(entry, "name") || !StringMember(entry, "model")) {
      throw HostSetupFailure("Assigned connection information is incomplete.");
    }
    const std::string client = StringMemberOr(entry, "client_id");
    const std::string title =
        StringMemberOr(entry, "name") + kMiddleDot + StringMemberOr(entry, "model") + kMiddleDot + client;
    offers.push_back({StringMemberOr(entry, "offer_id"), client, title});
  }
  return offers;
}

// ---- The pending-setup item -----------------------------------------------------

keychain::Query pendingHostSetupQuery() { return {"com.olvenray.host-setup", "pending"}; }

std::optional<std::string> pendingHostSetup(keychain::Store& store, const std::optional<std::string>& intent,
                                            bool clear) {
  const keychain::Query query = pendingHostSetupQuery();
  // clear takes precedence: with it set, any intent passed in is ignored.
  if (clear) {
    const keychain::Status status = store.Delete(query);
    // A missing item counts as cleared, so clearing twice does not fail.
    if (status != keychain::kSuccess && status != keychain::kItemNotFound) {
      throw HostSetupFailure("Could not clear the completed setup reminder in Keychain.");
    }
    return std::nullopt;
  }
  if (intent) {
    if (!isUUID(*intent)) throw HostSetupFailure("Invalid pending setup.");
    if (keychain::Save(store, query, *intent) != keychain::kSuccess) {
      throw HostSetupFailure("Could not save setup progress in Keychain.");
    }
    // Returns the stored intent so the caller can use it straight away.
    return intent;
  }
  std::optional<std::string> value;
  const keychain::Status status = store.Copy(query, value);
  // No item is the normal case of no pending setup, not a failure.
  if (status == keychain::kItemNotFound) return std::nullopt;
  // A UUID text is plain ASCII, so no other UTF-8 text can pass the form.
  if (status != keychain::kSuccess || !value || !isUUID(*value)) {
    throw HostSetupFailure("Pending setup could not be read from Keychain.");
  }
  return value;
}

}  // namespace setupapp
