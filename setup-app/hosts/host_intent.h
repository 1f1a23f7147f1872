#pragma once
// The app's client of the service's agent-setup API: a host intent is a
// short-lived setup session the owner approves in the browser, through which
// the app lists qualified model hosts, previews one, asks for an
// installation review, continues an earlier one and finally obtains a
// one-time team setup code for a coding client.
//
// Two proofs bind an intent to this run of the app: the service learns only
// the verifier's digest when the intent is created, and every later action
// carries the verifier itself and the instance, so only the run that created
// the intent can act on it. Both live in memory only.
//
// Every operation fails with HostSetupFailure, whose message is the owner's
// text; the transport's failures pass through unchanged. Every id from the
// service that goes into a request path or a browser address is checked for
// its form first.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/keychain/keychain.h"

namespace setupapp {

class HostTransport;

// Posts a body to a path below the service and returns the reply object.
using HostSend = std::function<base::json::Value(const std::string& path, const base::json::Value& body)>;

// 32 random bytes as 64 lowercase hexadecimal digits.
std::string hostRandomProof();
// SHA-256 of the text's bytes (the verifier's hex text itself), in hex.
std::string hostProofDigest(const std::string& text);
// The browser address as given, when it is exactly the service's page of
// this intent at this stage ("authorize", "review" or "capacity").
std::string hostAuthorizationURL(const std::string& url, const std::string& intent,
                                 const std::string& stage = "authorize");

// One qualified option of one host.
struct HostSelectionTarget {
  std::string deviceID;
  std::string configuration;
  std::string demandID;
  std::string model;
  std::string label;
};

// A model connection the owner was assigned.
struct HostAssignedOffer {
  std::string id;
  std::string client;  // "opencode" or "claude_code"
  std::string label;
};

// An approved intent with its proofs.
class HostSelectionSession {
 public:
  // Checks the intent's form and the proofs' length.
  HostSelectionSession(std::string intent, std::string verifier, std::string instance, HostSend send);

  const std::string& intent() const { return intent_; }
  const std::string& verifier() const { return verifier_; }
  const std::string& instance() const { return instance_; }

  // "status", "demand" or "preview" only; a selection previews, nothing more.
  base::json::Value request(const std::string& action,
                            const base::json::Value& fields = base::json::Value::object()) const;
  // The preview of a target, rechecked against it.
  base::json::Value preview(const HostSelectionTarget& target) const;

 private:
  friend class HostInstallSession;
  base::json::Value post(const std::string& action, const base::json::Value& fields) const;

  std::string intent_, verifier_, instance_;
  HostSend send_;
};

// The installation actions of the same intent.
class HostInstallSession {
 public:
  explicit HostInstallSession(HostSelectionSession selection) : selection_(std::move(selection)) {}

  const HostSelectionSession& selection() const { return selection_; }

  // Asks for the installation review; returns the review page's address.
  std::string select(const HostSelectionTarget& target, const std::string& sharing) const;
  // Attaches an earlier intent's installation to this one.
  void resume(const std::string& previous) const;
  // The connection status code of an assigned offer ("unknown" when none).
  std::string status(const HostAssignedOffer& offer) const;
  void choose(const HostAssignedOffer& offer) const;
  void returnCloud(const std::string& handoff, const std::string& offer, const std::string& client) const;
  // The one-time team setup code for the client.
  std::string consume(const std::string& client) const;

 private:
  HostSelectionSession selection_;
};

// A created intent and its checked authorization page.
struct HostIntent {
  HostSelectionSession session;
  std::string authorizationURL;
};
// Makes the proofs and creates the intent through the transport, which the
// session keeps for every later action.
HostIntent createHostIntent(std::shared_ptr<HostTransport> transport);

// Whether a reply member is an array of objects (the form of every list in
// the replies).
bool hostArrayOfObjects(const base::json::Value& v);
// The qualified options of a host list ("hosts" of a reply), in order.
std::vector<HostSelectionTarget> hostSelectionTargets(const base::json::Value& hosts);
// The assigned offers of a status reply for the clients this app connects.
std::vector<HostAssignedOffer> hostAssignedOffers(const base::json::Value& status);

// The Keychain item that remembers an installation awaiting its hand-off.
keychain::Query pendingHostSetupQuery();
// clear: deletes the item. Otherwise, with an intent: stores it and returns
// it; without: the stored intent, or nothing when there is no item.
std::optional<std::string> pendingHostSetup(keychain::Store& store, const std::optional<std::string>& intent,
                                            bool clear);

}  // namespace setupapp
