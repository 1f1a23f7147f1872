/*
 * Drives the dialogs between an approved host intent and a configured coding client.
 * chooseCloudReturn and chooseAssignedHost each list service entries in a pop-up alert, act on the
 * chosen one through the HostInstallSession, then hand over to finishHostClientSetup. That
 * function polls the installation status, asks for the client, consumes the one-time code, clears
 * the pending-setup Keychain item and runs the team setup. hostHandOff binds all three to one
 * HostHandOffSetup, whose backend and keychain pointers must stay valid as long as the returned
 * functions are used.
 */
#include "setup-app/hosts/host_handoff.h"

#include <iterator>
#include <memory>
#include <vector>

#include "setup-app/clients/team_setup.h"
#include "setup-app/core/failures.h"
#include "setup-app/hosts/host_alerts.h"
#include "setup-app/status_texts.h"

namespace setupapp {

namespace {

using base::json::Value;

const char* const kMiddleDot = " \u00b7 ";
// A longer list fails the dialog instead of being cut short.
constexpr size_t kMaxCloudReturns = 400;

const char* const kIncompleteCloud = "Cloud capacity information is incomplete.";
const char* const kNoPersonalAccess = "Personal cloud access is unavailable.";

// The owner's text for each installation state that is still to wait for.
struct InstallationState {
  const char* state;
  const char* text;
};
const InstallationState kWaitingStates[] = {
    {"awaiting_approval", "Approve the exact host and model in your browser."},
    {"preparing",
     "The selected model host is preparing verified model files. You can close setup and return later."},
    {"starting", "The selected model host is starting and checking the approved model."},
    {"failed",
     "Preparation failed. The previous configuration remains authorized. Review host status before trying again."},
    {"cancelled", "This installation approval was replaced or cancelled. Start a new selection."},
    {"unavailable", "The approved installation is unavailable. Review its status in Olvenray."},
};

std::string InstallationText(const std::string& state) {
  for (const InstallationState& s : kWaitingStates) {
    if (state == s.state) return s.text;
  }
  // Any state outside the table gets the last entry's text, the one for "unavailable"; "ready" and
  // "assigned_connection" never arrive here because the caller leaves its loop on them first.
  return kWaitingStates[std::size(kWaitingStates) - 1].text;
}

using base::json::Member;
using base::json::StringMember;

// An integer as the service wrote it; no range is checked here.
std::optional<std::string> IntegerMember(const Value& object, const char* key) {
  const Value* v = Member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // dump() writes the integer back as decimal text, so a value of 12 becomes "12" for the pop-up
  // titles.
  return v->dump();
}

}  // namespace

bool chooseCloudReturn(const HostHandOffSetup& setup, const HostInstallSession& install, const Value& status) {
  const Value* entries = Member(status, "cloud_returns");
  // No list, a list holding a non-object, or an empty list means there is nothing to offer, so the
  // caller goes on choosing.
  if (entries == nullptr || !hostArrayOfObjects(*entries) || entries->empty()) return false;
  if (entries->size() > kMaxCloudReturns) throw HostSetupFailure("Refresh cloud continuation in Olvenray.");
  std::vector<std::string> titles;
  for (const Value& entry : *entries) {
    const std::string* name = StringMember(entry, "name");
    const std::string* model = StringMember(entry, "model");
    auto developers = IntegerMember(entry, "developers");
    auto concurrent = IntegerMember(entry, "concurrent_requests");
    auto queue = IntegerMember(entry, "queue_limit");
    // One incomplete entry fails the whole dialog, which keeps titles index-aligned with entries
    // for the selection read below.
    if (name == nullptr || model == nullptr || !developers || !concurrent || !queue) {
      throw HostSetupFailure(kIncompleteCloud);
    }
    // For name "East", model "m" and counts 8, 4 and 16 the title reads "East · m · 8 developers /
    // 4 simultaneous / 16 waiting".
    titles.push_back(*name + kMiddleDot + *model + kMiddleDot + *developers + " developers / " + *concurrent +
                     " simultaneous / " + *queue + " waiting");
  }
  auto popup = hostPopUp(520, 26, std::move(titles));
  const int answer = runHostAlert(*setup.backend, "Return to approved cloud capacity",
                           "These deployments completed customer approval and capacity qualification. Connect this "
                           "Mac using your individually assigned client access.",
                           {"Connect client", "Other model hosts", "Cancel"}, popup);
  // 1001 is "Other model hosts", which goes back to choosing; anything other than 1000 after that
  // is Cancel, which ends the flow.
  if (answer == 1001) return false;
  if (answer != 1000) return true;
  // The selection is read after the modal alert returns; its index matches entries because titles
  // were built one per entry, in order.
  const int chosen = popup->controls[0].selected;
  if (chosen < 0 || static_cast<size_t>(chosen) >= entries->size()) throw HostSetupFailure(kNoPersonalAccess);
  const Value& entry = (*entries)[static_cast<size_t>(chosen)];
  const std::string* handoff = StringMember(entry, "handoff_id");
  const std::string* offer = StringMember(entry, "offer_id");
  const std::string* client = StringMember(entry, "client_id");
  if (handoff == nullptr || offer == nullptr || client == nullptr) throw HostSetupFailure(kNoPersonalAccess);
  // returnCloud checks the ids' form before anything is sent.
  install.returnCloud(*handoff, *offer, *client);
  // The client is fixed to the entry's own, so the last dialog shows it without letting the owner
  // pick another.
  finishHostClientSetup(setup, install, *client);
  return true;
}

bool chooseAssignedHost(const HostHandOffSetup& setup, const HostInstallSession& install, const Value& status) {
  // Offers for unsupported clients are already dropped, so an empty list can also mean none this
  // app can connect.
  const std::vector<HostAssignedOffer> offers = hostAssignedOffers(status);
  if (offers.empty()) return false;
  std::vector<std::string> labels;
  for (const HostAssignedOffer& o : offers) labels.push_back(o.label);
  auto popup = hostPopUp(480, 26, std::move(labels));
  const int answer = runHostAlert(*setup.backend, "Use an assigned model connection",
                           "Connect this Mac\u2019s coding client to an assigned Mac or cloud model. Model "
                           "installation and host credentials stay on the model host.",
                           {"Connect client", "Choose a model host", "Cancel"}, popup);
  if (answer == 1001) return false;
  if (answer != 1000) return true;
  const int chosen = popup->controls[0].selected;
  // An empty pop-up leaves -1, which ends the flow without connecting.
  if (chosen < 0 || static_cast<size_t>(chosen) >= offers.size()) return true;
  const HostAssignedOffer& offer = offers[static_cast<size_t>(chosen)];
  const std::string code = install.status(offer);
  // Any other code, including "unknown" for a reply without one, is explained through
  // hostStatusMessage and the offer is not chosen.
  if (code != "ready") {
    // Not a failure: the owner is told what the connection needs, and
    // nothing is chosen.
    runHostAlert(*setup.backend, "Model connection needs attention", hostStatusMessage(code), {"Done"});
    return true;
  }
  install.choose(offer);
  finishHostClientSetup(setup, install, offer.client);
  return true;
}

void finishHostClientSetup(const HostHandOffSetup& setup, const HostInstallSession& install,
                           const std::optional<std::string>& client) {
  window::Backend& backend = *setup.backend;
  // No timer and no limit: the owner checks again as often as they like.
  for (;;) {
    // Each pass asks the service afresh; a missing installation word counts as "unavailable".
    const Value status = install.selection().request("status");
    const std::string* word = StringMember(status, "installation");
    const std::string installation = word != nullptr ? *word : "unavailable";
    if (installation == "ready" || installation == "assigned_connection") break;
    // "Close" leaves a stored pending-setup item, so a later run can
    // continue the installation.
    if (runHostAlert(backend, "Model host setup", InstallationText(installation), {"Check again", "Close"}) != 1000) {
      return;
    }
  }

  auto popup = hostPopUp(300, 26, {"OpenCode", "Claude Code"});
  if (client) {
    // With a client fixed, the pop-up shows it and cannot be changed: the first supported client
    // name maps to item 0, any other value to item 1.
    popup->controls[0].selected = *client == "opencode" ? 0 : 1;
    popup->controls[0].enabled = false;
  }
  if (runHostAlert(backend, "Connect your coding client",
            "This Mac will use the approved remote model with your individual, revocable access. Existing unrelated "
            "project settings are preserved.",
            {"Choose project", "Later"}, popup) != 1000) {
    return;
  }
  // A fixed client wins; otherwise item 0 maps to the first supported client name and any other
  // item to the second, the only two consume accepts.
  const std::string chosen = client ? *client : popup->controls[0].selected == 0 ? "opencode" : "claude_code";
  // The code is consumed before the Keychain item is cleared, so a failing consume leaves the
  // reminder in place for a later run.
  const std::string code = install.consume(chosen);

  // The service has handed the code out once and will not again: a reminder
  // that cannot be cleared must not cost the owner the connection. The
  // failure is reported once the team setup is done.
  std::optional<HostSetupFailure> clearFailure;
  try {
    (void)pendingHostSetup(*setup.keychain, std::nullopt, true);
  } catch (const HostSetupFailure& failure) {
    clearFailure = failure;
  }
  // The team setup runs even when clearing failed; only afterwards is that failure rethrown to the
  // host selection.
  setup.teamSetup(chosen, code);
  if (clearFailure) throw *clearFailure;
}

HostHandOff hostHandOff(HostHandOffSetup setup) {
  HostHandOff h;
  // Each lambda holds its own copy of setup, so the functions outlive the argument, but not the
  // backend or keychain it points to.
  h.chooseCloudReturn = [setup](const HostInstallSession& install, const Value& status) {
    return chooseCloudReturn(setup, install, status);
  };
  h.chooseAssignedHost = [setup](const HostInstallSession& install, const Value& status) {
    return chooseAssignedHost(setup, install, status);
  };
  h.finishHostClientSetup = [setup](const HostInstallSession& install, const std::optional<std::string>& client) {
    finishHostClientSetup(setup, install, client);
  };
  return h;
}

HostHandOff defaultHostHandOff(window::Backend& backend, keychain::Store& keychain) {
  window::Backend* b = &backend;
  // The team-setup closure keeps the backend's address, so the backend must outlive the returned
  // hand-off.
  return hostHandOff({b, &keychain, [b](const std::string& client, const std::string& code) {
                        showTeamSetup(*b, client, code, thisAppsTeamSetup());
                      }});
}

}  // namespace setupapp
