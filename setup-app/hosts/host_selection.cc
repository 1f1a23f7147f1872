/*
 * Runs the model-host selection as a chain of modal alerts. A host intent is created and its
 * authorization page opened. The session's "status" reply must show an authenticated account
 * before a stored pending installation may be resumed or the hand-off continuations offered. When
 * demand may be set, the capacity form is posted as "demand" and a capacity URL is derived from
 * the reply; otherwise the status reply itself lists the hosts. The picker's target is previewed
 * and may go on to the installation review, and anything thrown along the way is caught once in
 * showHostSelection and shown in a single alert.
 */
#include "setup-app/hosts/host_selection.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>

#include "setup-app/core/failures.h"
#include "setup-app/core/transport.h"
#include "setup-app/hosts/host_alerts.h"
#include "setup-app/status_texts.h"

namespace setupapp {

namespace {

using base::json::Value;

// Separator between a host's name, identity and model in summary lines, padded with a space on
// each side.
const char* const kMiddleDot = " \u00b7 ";

// One row of the capacity form: the label shown, the member name in the demand object, the text
// the field starts with, the lowest accepted value, and whether a blank field may be skipped.
struct DemandRow {
  const char* label;
  const char* key;
  const char* prefilled;
  // Inclusive lower bound, checked after parsing; only queue slots accept 0, so "0" developers is
  // refused but "0" queue slots is sent.
  int64_t least;
  // Only an empty field is skipped; any text in an optional field must still parse and meet its
  // bound.
  bool optional;
};

// Row order fixes both the top-to-bottom layout and the index used to read each field back after
// the alert, so rows and fields stay in step.
const DemandRow kDemandRows[] = {
    {"Active developers", "developers", "1", 1, false},
    {"Simultaneous requests", "concurrent_requests", "1", 1, false},
    {"Context tokens", "context_limit", "4096", 1, false},
    {"Output tokens", "output_limit", "512", 1, false},
    {"Queue slots", "queue_limit", "4", 0, false},
    {"Safety deadline (seconds)", "deadline_seconds", "55", 1, false},
    {"Latency objective (ms, optional)", "latency_target_ms", "", 1, true},
};

// An optional sign and one or more ASCII digits, within 64 bits; no blanks.
std::optional<int64_t> WholeNumber(const std::string& text) {
  size_t start = 0;
  // A single leading sign is passed over for the digit check; a second sign then fails as a
  // non-digit.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  // Rejects "", "+" and "-" alone; it also guarantees that text[0] exists when it is read below.
  if (start == text.size()) return std::nullopt;
  // Digits only, so " 4", "1.5" and "4,096" all fail here before parsing.
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  int64_t value = 0;
  // A value beyond 64 bits, such as "9223372036854775808", sets ec to out of range and yields
  // nothing rather than a wrapped number.
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using base::json::StringMemberOr;

void OpenInBrowser(window::Backend& backend, const std::string& url) {
  // Whether a browser took it is not checked: the owner sees either way.
  backend.OpenURL(url, nullptr);
}

// The flow up to its end; every failure is thrown to the caller's alert.
void RunSelection(const HostSelectionSetup& setup) {
  // setup.backend must be set; it is dereferenced without a check.
  window::Backend& backend = *setup.backend;
  // A fresh intent is created on each run; its authorization page opens before the alert, so the
  // owner can approve in the browser while the alert waits.
  HostIntent intent = createHostIntent(std::make_shared<HostTransport>());
  OpenInBrowser(backend, intent.authorizationURL);
  // Button answers count from 1000 for the first button, as compared throughout this file; Cancel
  // or any other answer ends the flow quietly, with no failure alert.
  if (runHostAlert(backend, "Choose your model host",
            "This Mac runs your coding client. Choose an enrolled Mac to run the model. Approve this setup in your "
            "browser, then continue.",
            {"Continue", "Cancel"}) != 1000) {
    return;
  }
  const HostSelectionSession& selection = intent.session;
  Value status = selection.request("status");
  auto can_set = status.find("can_set_demand");
  // A missing or non-boolean can_set_demand counts the same as an unfinished approval, so the flow
  // never has to guess whether demand may be set.
  if (StringMemberOr(status, "state", "") != "authenticated" || can_set == status.end() || !can_set->is_boolean()) {
    throw HostSetupFailure("Complete account approval in your browser before choosing a host.");
  }
  const bool can_set_demand = can_set->get<bool>();
  // One install session over this selection is shared by the resume, the continuations and the
  // review.
  HostInstallSession install(selection);

  // Read with no intent and no clearing: a pending setup stored by an earlier run is offered back
  // before anything new is chosen.
  if (auto pending = pendingHostSetup(*setup.keychain, std::nullopt, false)) {
    if (runHostAlert(backend, "Return to model setup",
              "Continue the pending installation after this fresh account approval, or start a new selection.",
              {"Continue installation", "New selection"}) == 1000) {
      install.resume(*pending);
      (void)pendingHostSetup(*setup.keychain, selection.intent(), false);
      setup.handOff.finishHostClientSetup(install, std::nullopt);
      return;
    }
    (void)pendingHostSetup(*setup.keychain, std::nullopt, true);
  }
  // The cloud return is offered before the assigned host; each returns true once it has ended the
  // flow, and false lets the flow move on.
  if (setup.handOff.chooseCloudReturn(install, status)) return;
  if (setup.handOff.chooseAssignedHost(install, status)) return;

  // Stays empty when demand cannot be set, which hides every "Review cloud capacity" button
  // further on.
  std::optional<std::string> capacity_url;
  Value listing;
  if (can_set_demand) {
    auto demand = requestedHostDemand(backend);
    // A cancelled form and a form with any invalid row both end here silently, and no demand
    // request is sent.
    if (!demand) return;
    listing = selection.request("demand", Value{{"demand", std::move(*demand)}});
    // The capacity page comes from the demand reply's cloud_url and this run's intent; an absent
    // cloud_url is passed on as an empty string.
    capacity_url = hostAuthorizationURL(StringMemberOr(listing, "cloud_url", ""), selection.intent(), "capacity");
  } else {
    // Without demand, the status reply becomes the listing; status is not read after this move.
    listing = std::move(status);
  }
  // A listing that is not an object counts as having no hosts and fails below with the same
  // message.
  auto hosts = listing.is_object() ? listing.find("hosts") : listing.end();
  if (hosts == listing.end() || !hostArrayOfObjects(*hosts)) {
    throw HostSetupFailure("Host assessment is incomplete. Refresh your selection.");
  }
  auto target = chooseHostConfiguration(backend, *hosts, capacity_url);
  if (!target) return;

  Value preview = selection.preview(*target);
  std::string assessed = "Unavailable";
  // "Unavailable" stays when the preview lacks an option object or that object lacks assessed_at.
  if (auto option = preview.find("option"); option != preview.end() && option->is_object()) {
    assessed = StringMemberOr(*option, "assessed_at", assessed);
  }
  std::vector<std::string> buttons = {"Done"};
  // The review button exists only when demand could be set, so answer 1001 reaches the review only
  // in that case.
  if (can_set_demand) buttons.push_back("Review installation");
  if (runHostAlert(backend, "Model host selection preview",
            target->label + "\nAssessed: " + assessed +
                "\n\nThis Mac remains your coding client. No model was installed and no client access was changed. "
                "Installation and connection require a separate owner-approved setup.",
            buttons) == 1001) {
    reviewHostInstallation(setup, install, *target);
  }
}

}  // namespace

// Single catch point for the flow: a host-setup failure shows its own message, and any other
// standard exception shows the generic "unknown" status text; exceptions of other types are not
// caught here.
void showHostSelection(const HostSelectionSetup& setup) {
  std::string message;
  try {
    RunSelection(setup);
    return;
  } catch (const HostSetupFailure& failure) {
    message = failure.message;
  } catch (const std::exception&) {
    message = hostStatusMessage("unknown");
  }
  // Nothing local is undone: a pending-setup item written or cleared before
  // the failure stays so.
  runHostAlert(*setup.backend, "Host selection did not finish", message, {});
}

// Builds the form as label/field pairs, runs it in one alert and reads the typed text back.
std::optional<Value> requestedHostDemand(window::Backend& backend) {
  auto form = std::make_shared<window::AccessoryView>();
  form->size = {400, 220};
  std::vector<size_t> fields;
  // Rows are laid out from y = 180 downwards in steps of 30, so the seven rows sit at 180, 150, …
  // 0 inside the 220-point-high form.
  double y = 180;
  for (const DemandRow& row : kDemandRows) {
    window::Control label;
    label.kind = window::ControlKind::kLabel;
    label.frame = {0, y, 260, 24};
    label.text = row.label;
    form->Add(std::move(label));
    window::Control field;
    field.kind = window::ControlKind::kTextField;
    field.frame = {270, y, 110, 24};
    field.text = row.prefilled;
    // The index that Add returns is kept, so each field's text can be found again in
    // form->controls after the alert closes.
    fields.push_back(form->Add(std::move(field)));
    y -= 30;
  }
  if (runHostAlert(backend, "Capacity for your coding work",
            "Enter developers and simultaneous model requests separately. Several sessions can create more than one "
            "request per developer. Capacity must pass qualification before use.",
            {"Assess capacity", "Cancel"}, form) != 1000) {
    return std::nullopt;
  }
  Value demand = Value::object();
  for (size_t i = 0; i < std::size(kDemandRows); ++i) {
    const DemandRow& row = kDemandRows[i];
    const std::string& text = form->controls[fields[i]].text;  // as typed: a blank is not a digit
    // A blank optional row leaves its key out of the demand object entirely.
    if (text.empty() && row.optional) continue;
    auto value = WholeNumber(text);
    // One bad row drops the whole form without saying which row failed; for example, "0"
    // developers against a bound of 1.
    if (!value || *value < row.least) return std::nullopt;
    demand[row.key] = *value;
  }
  return demand;
}

std::optional<HostSelectionTarget> chooseHostConfiguration(window::Backend& backend, const Value& hosts,
                                                           const std::optional<std::string>& capacityURL) {
  // With no qualified target, the per-host summary is shown instead and nothing is chosen.
  auto targets = hostSelectionTargets(hosts);
  if (targets.empty()) {
    showHostOptions(backend, hosts, capacityURL);
    return std::nullopt;
  }
  std::vector<std::string> labels;
  for (const auto& t : targets) labels.push_back(t.label);
  auto popup = hostPopUp(650, 28, std::move(labels));
  std::vector<std::string> buttons = {"Preview selection", "Cancel"};
  // The third button appears only when a capacity page exists, which makes answer 1002 possible.
  if (capacityURL) buttons.push_back("Review cloud capacity");
  const int answer = runHostAlert(backend, "Select your qualified model host",
                           "Your coding client stays on this Mac. Choose the model host by its name and enrolled "
                           "identity. This step previews capacity only.",
                           buttons, popup);
  if (answer == 1000) {
    // The index is checked against targets, so a pop-up with no selection (a negative index)
    // returns nothing.
    const int chosen = popup->controls[0].selected;
    if (chosen >= 0 && static_cast<size_t>(chosen) < targets.size()) return targets[chosen];
    return std::nullopt;
  }
  // Opening the capacity page also ends the picker without a target.
  if (answer == 1002 && capacityURL) OpenInBrowser(backend, *capacityURL);
  return std::nullopt;
}

void showHostOptions(window::Backend& backend, const Value& hosts, const std::optional<std::string>& capacityURL) {
  std::string lines;
  // Joins lines with newlines, with none before the first line.
  auto add = [&](const std::string& line) {
    if (!lines.empty()) lines += "\n";
    lines += line;
  };
  if (hosts.is_array()) {
    for (const Value& host : hosts) {
      // Missing members fall back to "Mac" and "Unknown identity", so every host still gets a
      // line.
      const std::string head =
          StringMemberOr(host, "display_name", "Mac") + kMiddleDot + StringMemberOr(host, "id", "Unknown identity");
      auto options = host.is_object() ? host.find("options") : host.end();
      // A host that is not an object, or whose options are missing, not all objects or empty, gets
      // one line instead of one line per option.
      if (!host.is_object() || options == host.end() || !hostArrayOfObjects(*options) || options->empty()) {
        add(head + ": no qualified configuration for this workload.");
        continue;
      }
      for (const Value& option : *options) {
        std::string verdict;
        auto eligible = option.find("eligible");
        // Only a boolean true counts as qualified; a missing or non-boolean eligible falls through
        // to the explanations.
        if (eligible != option.end() && eligible->is_boolean() && eligible->get<bool>()) {
          verdict = "qualified";
        } else {
          auto explanations = option.find("explanations");
          // Explanations are joined with single spaces; one non-string element makes the whole
          // list unusable.
          bool texts = explanations != option.end() && explanations->is_array();
          if (texts) {
            for (const Value& e : *explanations) {
              if (!e.is_string()) {
                texts = false;
                break;
              }
              if (!verdict.empty()) verdict += " ";
              verdict += e.get<std::string>();
            }
          }
          // Overwrites any explanations already joined before the bad element.
          if (!texts) verdict = "Ask your owner to refresh qualification.";
        }
        add(head + kMiddleDot + StringMemberOr(option, "model", "Model") + ": " + verdict);
      }
    }
  }
  std::vector<std::string> buttons = {"Done"};
  if (capacityURL) buttons.push_back("Review cloud capacity");
  // When hosts is not an array, lines is empty and the text starts with a bare newline.
  if (runHostAlert(backend, "Measured coding capacity",
            lines + "\nIf local capacity cannot meet your demand, review shared cloud capacity in Olvenray. No "
                    "billable resources start from this assessment.",
            buttons) == 1001 &&
      capacityURL) {
    OpenInBrowser(backend, *capacityURL);
  }
}

void reviewHostInstallation(const HostSelectionSetup& setup, const HostInstallSession& install,
                            const HostSelectionTarget& target) {
  window::Backend& backend = *setup.backend;
  // Item 0 maps to "owner_only"; every other index, including none selected, maps to
  // "assigned_members".
  auto popup = hostPopUp(380, 26, {"Owners and admins only", "Individually assigned organisation members"});
  if (runHostAlert(backend, "Review model installation",
            target.label +
                "\nChoose the access scope to review in your browser. The current model remains authorized while the "
                "selected host prepares the replacement.",
            {"Open owner approval", "Cancel"}, popup) != 1000) {
    return;
  }
  const std::string sharing = popup->controls[0].selected == 0 ? "owner_only" : "assigned_members";
  // select returns the URL of the review page, which is opened below.
  const std::string review = install.select(target, sharing);
  // Stored before the browser opens, so a later run can continue.
  (void)pendingHostSetup(*setup.keychain, install.selection().intent(), false);
  OpenInBrowser(backend, review);
  // Per the hand-off tests, this goes on to wait for the installation and connect the client.
  setup.handOff.finishHostClientSetup(install, std::nullopt);
}

}  // namespace setupapp
