// The host selection flow through the scripted window backend, against the
// service simulator's agent-setup API; the hand-off it leads to is recorded.
#include "setup-app/hosts/host_selection.h"

#include <gtest/gtest.h>

#include "platform/keychain/memory_store.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/core/failures.h"
#include "testing/host_setup.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

using base::json::Value;
using nlohmann::json;
using testing_support::HostSetupService;
using testing_support::ServiceSim;

// The intent id that the constructor queues for the service to hand out. Every expected URL,
// pending keychain value and hand-off string below is built from it, so the flow must carry this
// one id from creation to hand-off.
const std::string kIntent = "3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5c";
// A prior intent id put into the keychain before a run. A resume request must send it as
// previous_intent_id, and a refused resume must leave it stored unchanged.
const std::string kPrevious = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// Device ids of the two hosts in Hosts(). The preview body's device_id shows which host the picker
// resolved to.
const std::string kDevice = "11111111-2222-4333-8444-555555555555";
const std::string kMini = "22222222-3333-4444-8555-666666666666";
// Demand ids paired with each host's option. Preview must send the chosen option's own demand id,
// while select must send none.
const std::string kDemand = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string kDemand2 = "77777777-7777-4888-9999-aaaaaaaaaaaa";
// One 64-character digest per option, so select's configuration_digest shows which option reached
// review: kDigest2 means Mini, or the second of two equal options.
const std::string kDigest(64, 'c');
const std::string kDigest2(64, 'd');

// Informative texts that are compared exactly with what the alerts show. Any change in the flow's
// wording has to be mirrored here.
const std::string kApprovalText =
    "This Mac runs your coding client. Choose an enrolled Mac to run the model. Approve this setup in your browser, "
    "then continue.";
const std::string kCapacityText =
    "Enter developers and simultaneous model requests separately. Several sessions can create more than one request "
    "per developer. Capacity must pass qualification before use.";
const std::string kPickerText =
    "Your coding client stays on this Mac. Choose the model host by its name and enrolled identity. This step "
    "previews capacity only.";
// Appended after the label and the "Assessed:" line of the preview alert. It opens with a blank
// line, hence the two newlines.
const std::string kPreviewTail =
    "\n\nThis Mac remains your coding client. No model was installed and no client access was changed. Installation "
    "and connection require a separate owner-approved setup.";
const std::string kReviewTail =
    "\nChoose the access scope to review in your browser. The current model remains authorized while the selected "
    "host prepares the replacement.";
const std::string kSummaryTail =
    "\nIf local capacity cannot meet your demand, review shared cloud capacity in Olvenray. No billable resources "
    "start from this assessment.";
// Failure texts shared by several cases. Each appears as the informative text of the single "Host
// selection did not finish" alert.
const std::string kNotApproved = "Complete account approval in your browser before choosing a host.";
const std::string kIncomplete = "Host assessment is incomplete. Refresh your selection.";
const std::string kDestination = "Olvenray returned an invalid approval destination.";

// Builds the picker item text: name, id and model joined by middle dots, then the two capacity
// numbers. Tests pass the same two numbers as the last two Option arguments, so Label("Mini",
// kMini, "qwen", 1, 0) ends "qwen · 1 simultaneous / 0 waiting".
std::string Label(const std::string& name, const std::string& id, const std::string& model, int c, int q) {
  return name + " \u00b7 " + id + " \u00b7 " + model + " \u00b7 " + std::to_string(c) + " simultaneous / " +
         std::to_string(q) + " waiting";
}

// Two hosts with one option each, Studio first. The picker lists items in this order, as the first
// test asserts.
Value Hosts() {
  return Value::array(
      {HostSetupService::Host(kDevice, "Studio", Value::array({HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4)})),
       HostSetupService::Host(kMini, "Mini", Value::array({HostSetupService::Option(kDigest2, kDemand2, "qwen", 1, 0)}))});
}

// One run of the flow with everything it meets recorded.
struct Flow {
  // service is constructed from sim, so sim must stay declared above it; members are initialised
  // in declaration order.
  ServiceSim sim;
  HostSetupService service{sim};
  keychain::MemoryStore keychain;
  // Created anew by each Run and kept afterwards, so the transcript can still be read once
  // showHostSelection has returned.
  std::shared_ptr<window::ScriptedBackend> backend;
  // One short string per hand-off callback call, in call order, so tests can check both which
  // continuations ran and their sequence.
  std::vector<std::string> handOffs;
  // Return values of the two chooser callbacks. With false the flow goes on to its own alerts;
  // with true it ends there, as AContinuationEndsTheFlow checks.
  bool cloudReturn = false, assignedHost = false;
  // Runs as the cloud chooser starts, so a test can inspect state at that exact moment, such as
  // whether the pending item was already cleared.
  std::function<void()> atChoosers = [] {};

  // Defaults to the path where the status allows a demand. Tests change a reply by scripting the
  // same action again, e.g. Status(false), which then skips the capacity form.
  Flow() {
    service.QueueIntent(kIntent);
    Status(true);
  }
  // Uninstalls the scripted backend so nothing later sees this run's backend after the Flow is
  // gone.
  ~Flow() { window::Install(nullptr); }

  // extra is merged with update, so its keys replace the defaults. For example, {{"hosts",
  // "none"}} swaps out the host list while state and can_set_demand stay.
  void Status(Value canSetDemand, Value extra = Value::object()) {
    Value reply = {{"state", "authenticated"}, {"can_set_demand", std::move(canSetDemand)}, {"hosts", Hosts()}};
    reply.update(extra);
    service.Script("status", {HostSetupService::Reply(reply)});
  }
  // Uses a handler rather than a fixed reply, so cloud_url is built from the intent id each
  // request carries and matches the page the flow checks it against.
  void Demand(Value hosts = Hosts()) {
    service.Script("demand", [hosts](const std::string& id, const Value&) {
      return HostSetupService::Reply({{"cloud_url", HostSetupService::Page(id, "capacity")}, {"hosts", hosts}});
    });
  }
  // assessed_at is added only when assessed isn't null. A non-string value such as 17 is how a
  // test reaches "Assessed: Unavailable". The host's options are dropped so the reply carries only
  // the single previewed option.
  void Preview(const std::string& device, const std::string& name, const Value& option, Value assessed) {
    Value o = option;
    if (!assessed.is_null()) o["assessed_at"] = assessed;
    Value host = HostSetupService::Host(device, name);
    host.erase("options");
    service.Script("preview", {HostSetupService::Reply({{"read_only", true}, {"host", host}, {"option", o}})});
  }
  // Returns the review page for the requesting intent. A test that expects the flow to reject a
  // destination scripts its own handler instead.
  void Select() {
    service.Script("select", [](const std::string& id, const Value&) {
      return HostSetupService::Reply({{"review_url", HostSetupService::Page(id, "review")}});
    });
  }

  // Each step is one scripted user action, consumed in order. The final check fails a test whose
  // script has steps left over, so every script must match the flow's alerts exactly.
  void Run(std::vector<json> steps) {
    backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    window::Install(backend);
    HostSelectionSetup setup;
    setup.backend = backend.get();
    setup.keychain = &keychain;
    // Records the intent and the status state the chooser was given, then returns cloudReturn to
    // decide whether the flow ends here.
    setup.handOff.chooseCloudReturn = [this](const HostInstallSession& install, const Value& status) {
      atChoosers();
      handOffs.push_back("cloud " + install.selection().intent() + " " + status.value("state", ""));
      return cloudReturn;
    };
    setup.handOff.chooseAssignedHost = [this](const HostInstallSession& install, const Value&) {
      handOffs.push_back("assigned " + install.selection().intent());
      return assignedHost;
    };
    // client prints as "none" when the flow hands off without a client value.
    setup.handOff.finishHostClientSetup = [this](const HostInstallSession& install,
                                                 const std::optional<std::string>& client) {
      handOffs.push_back("finish " + install.selection().intent() + " " + client.value_or("none"));
    };
    // Returns only after the whole flow, so the transcript, hand-offs and keychain are final when
    // the checks below run.
    showHostSelection(setup);
    EXPECT_EQ(backend->StepsLeft(), 0u);
  }

  // Keeps transcript order, so indices into the result follow the order in which alerts were
  // shown.
  std::vector<json> Events(const std::string& event) const {
    std::vector<json> out;
    for (const json& line : backend->Transcript()) {
      if (line["event"] == event) out.push_back(line);
    }
    return out;
  }
  // Each alert as "message|informative|button, button".
  std::vector<std::string> Alerts() const {
    std::vector<std::string> out;
    for (const json& a : Events("alert")) {
      std::string buttons;
      // Joins titles with ", " and adds no separator before the first, e.g. "Continue, Cancel".
      for (const json& b : a["buttons"]) buttons += (buttons.empty() ? "" : ", ") + b["title"].get<std::string>();
      out.push_back(a["message"].get<std::string>() + "|" + a["informative"].get<std::string>() + "|" + buttons);
    }
    return out;
  }
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    for (const json& e : Events("open_url")) out.push_back(e["url"]);
    return out;
  }
  // Returns the informative text of the first failure alert, or "" when the run showed none.
  std::string Failure() const {
    for (const json& a : Events("alert")) {
      if (a["message"] == "Host selection did not finish") return a["informative"];
    }
    return "";
  }
  // nullopt means no pending setup item is stored.
  std::optional<std::string> Pending() const { return keychain.Get(pendingHostSetupQuery()); }
};

// The first two alerts of most runs: the approval prompt, then the capacity form.
const std::string kApproval = "Choose your model host|" + kApprovalText + "|Continue, Cancel";
const std::string kCapacity = "Capacity for your coding work|" + kCapacityText + "|Assess capacity, Cancel";

TEST(HostSelection, ChoosesPreviewsAndReviewsAHost) {
  Flow f;
  f.Demand();
  f.Preview(kMini, "Mini", HostSetupService::Option(kDigest2, kDemand2, "qwen", 1, 0), "2026-12-13T08:00:00Z");
  f.Select();
  // Field indices count text fields only: 0 developers, 4 queue slots, 6 latency. So this sends
  // developers 3, queue 0 and latency 250, with the other fields keeping their prefilled values.
  f.Run({{{"click", "Continue"}},
         {{"type", "3"}, {"field", 0}},
         {{"type", "0"}, {"field", 4}},
         {{"type", "250"}, {"field", 6}},
         {{"click", "Assess capacity"}},
         {{"select", Label("Mini", kMini, "qwen", 1, 0)}},
         {{"click", "Preview selection"}},
         {{"click", "Review installation"}},
         {{"select", "Individually assigned organisation members"}},
         {{"click", "Open owner approval"}}});
  const std::string mini = Label("Mini", kMini, "qwen", 1, 0);
  // The picker offers "Review cloud capacity" only because a demand was sent. The status-only path
  // in the next test shows just two buttons.
  EXPECT_EQ(f.Alerts(),
            (std::vector<std::string>{
                kApproval, kCapacity,
                "Select your qualified model host|" + kPickerText +
                    "|Preview selection, Cancel, Review cloud capacity",
                "Model host selection preview|" + mini + "\nAssessed: 2026-12-13T08:00:00Z" + kPreviewTail +
                    "|Done, Review installation",
                "Review model installation|" + mini + kReviewTail + "|Open owner approval, Cancel"}));
  auto alerts = f.Events("alert");
  EXPECT_EQ(alerts[2]["accessory"]["controls"][0]["items"],
            json::array({Label("Studio", kDevice, "devstral", 2, 4), mini}));
  // The picker's popup is 650 by 28 points.
  EXPECT_EQ(alerts[2]["accessory"]["size"], json::array({650, 28}));
  EXPECT_EQ(alerts[4]["accessory"]["controls"][0]["items"],
            json::array({"Owners and admins only", "Individually assigned organisation members"}));
  // resume never appears: no pending item was stored before this run.
  EXPECT_EQ(f.service.ActionLog(), (std::vector<std::string>{"status", "demand", "preview", "select"}));
  const Value demand = base::json::ParseExact(f.service.Actions("demand")[0].body).value()["demand"];
  // Exact text comparison, so key order matters. The prefilled context, output and deadline values
  // are sent unchanged, and latency_target_ms appears only because a value was typed.
  EXPECT_EQ(base::json::Write(demand).value(),
            R"({"developers":3,"concurrent_requests":1,"context_limit":4096,"output_limit":512,"queue_limit":0,)"
            R"("deadline_seconds":55,"latency_target_ms":250})");
  const Value preview = base::json::ParseExact(f.service.Actions("preview")[0].body).value();
  EXPECT_EQ(preview["device_id"], kMini);
  EXPECT_EQ(preview["demand_id"], kDemand2);
  const Value select = base::json::ParseExact(f.service.Actions("select")[0].body).value();
  EXPECT_EQ(select["configuration_digest"], kDigest2);
  EXPECT_EQ(select["sharing_policy"], "assigned_members");
  // The demand id travels with the preview request, not with select.
  EXPECT_FALSE(select.contains("demand_id"));
  EXPECT_EQ(f.URLs(), (std::vector<std::string>{HostSetupService::Page(kIntent, "authorize"),
                                                HostSetupService::Page(kIntent, "review")}));
  // After select the new intent is stored as pending, so a later run can offer to continue this
  // installation.
  EXPECT_EQ(f.Pending(), kIntent);
  // The cloud chooser sees the authenticated status and returns false, as does the assigned-host
  // chooser. The flow therefore shows its own alerts and ends by handing off with no client.
  EXPECT_EQ(f.handOffs, (std::vector<std::string>{"cloud " + kIntent + " authenticated", "assigned " + kIntent,
                                                  "finish " + kIntent + " none"}));
}

// Cancel at the approval prompt comes after the intent was created and its page opened, yet no
// service action follows.
TEST(HostSelection, CancelAfterTheBrowserOpenedSendsNothingElse) {
  Flow f;
  f.Run({{{"click", "Cancel"}}});
  EXPECT_EQ(f.Alerts(), std::vector<std::string>{kApproval});
  EXPECT_EQ(f.URLs(), std::vector<std::string>{HostSetupService::Page(kIntent, "authorize")});
  EXPECT_EQ(f.service.Creations().size(), 1u);
  EXPECT_TRUE(f.service.ActionLog().empty());
  EXPECT_TRUE(f.handOffs.empty());
}

// can_set_demand false goes from approval straight to the picker, without the capacity form or the
// cloud button. Done on the preview then ends the run with no select and nothing stored.
TEST(HostSelection, WithoutDemandTheStatusListsTheHostsAndThePreviewOnlyInforms) {
  Flow f;
  f.Status(false);
  f.Preview(kDevice, "Studio", HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4), 17);
  f.Run({{{"click", "Continue"}}, {{"click", "Preview selection"}}, {{"click", "Done"}}});
  const std::string studio = Label("Studio", kDevice, "devstral", 2, 4);
  EXPECT_EQ(f.Alerts(), (std::vector<std::string>{
                            kApproval, "Select your qualified model host|" + kPickerText + "|Preview selection, Cancel",
                            "Model host selection preview|" + studio + "\nAssessed: Unavailable" + kPreviewTail + "|Done"}));
  EXPECT_EQ(f.service.ActionLog(), (std::vector<std::string>{"status", "preview"}));
  EXPECT_EQ(f.Pending(), std::nullopt);
}

// Both options carry identical labels. Choosing index 1 has to preview option b (kDigest2), so the
// picker must map items by position, not by text.
TEST(HostSelection, EqualLabelsAreChosenByPosition) {
  Flow f;
  const Value a = HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4);
  const Value b = HostSetupService::Option(kDigest2, kDemand2, "devstral", 2, 4);
  f.Status(false, {{"hosts", Value::array({HostSetupService::Host(kDevice, "Studio", Value::array({a, b}))})}});
  f.Preview(kDevice, "Studio", b, "now");
  f.Run({{{"click", "Continue"}}, {{"select", 1}}, {{"click", "Preview selection"}}, {{"click", "Done"}}});
  auto alerts = f.Events("alert");
  ASSERT_GE(alerts.size(), 2u);
  EXPECT_EQ(alerts[1]["accessory"]["controls"][0]["items"].size(), 2u);
  EXPECT_EQ(alerts[1]["accessory"]["controls"][0]["items"][0], alerts[1]["accessory"]["controls"][0]["items"][1]);
  ASSERT_EQ(f.service.Actions("preview").size(), 1u);
  EXPECT_EQ(base::json::ParseExact(f.service.Actions("preview")[0].body).value()["configuration_digest"], kDigest2);
  EXPECT_EQ(f.Failure(), "");
}

TEST(HostSelection, NoQualifiedHostShowsTheMeasuredCapacity) {
  // No picker is shown for these hosts even though one Studio option is marked eligible. The flow
  // goes straight to the measured capacity summary, with one line per option or per host without
  // options, in input order.
  const Value hosts = Value::array(
      {HostSetupService::Host(kDevice, "Studio",
                              Value::array({Value{{"eligible", false}, {"model", "devstral"},
                                                  {"explanations", {"Memory is short.", "Queue is full."}}},
                                            Value{{"eligible", false}, {"explanations", {"x", 3}}},
                                            Value{{"eligible", true}, {"model", "qwen"}}}),
                              false),
       Value{{"id", kMini}, {"display_name", "Mini"}, {"options", Value::array()}},
       Value{{"id", kDemand}, {"display_name", "Old"}, {"options", Value::array({Value{{"eligible", false}}})},
             {"ready", true}, {"assessment_fresh", false}}});
  // The second Studio line comes from the option with no model and a mixed explanations list.
  // Mini, with an empty option list, gets the "no qualified configuration" line.
  const std::string lines = "Studio \u00b7 " + kDevice + " \u00b7 devstral: Memory is short. Queue is full.\n" +
                            "Studio \u00b7 " + kDevice + " \u00b7 Model: Ask your owner to refresh qualification.\n" +
                            "Studio \u00b7 " + kDevice + " \u00b7 qwen: qualified\n" + "Mini \u00b7 " + kMini +
                            ": no qualified configuration for this workload.\n" + "Old \u00b7 " + kDemand +
                            " \u00b7 Model: Ask your owner to refresh qualification.";
  {
    // After a demand, the summary carries the capacity button, and clicking it opens the capacity
    // page from the demand reply.
    SCOPED_TRACE("after a demand: the capacity page is offered");
    Flow f;
    f.Demand(hosts);
    f.Run({{{"click", "Continue"}}, {{"click", "Assess capacity"}}, {{"click", "Review cloud capacity"}}});
    EXPECT_EQ(f.Alerts(), (std::vector<std::string>{kApproval, kCapacity,
                                                    "Measured coding capacity|" + lines + kSummaryTail +
                                                        "|Done, Review cloud capacity"}));
    EXPECT_EQ(f.URLs(), (std::vector<std::string>{HostSetupService::Page(kIntent, "authorize"),
                                                  HostSetupService::Page(kIntent, "capacity")}));
    EXPECT_EQ(f.service.ActionLog(), (std::vector<std::string>{"status", "demand"}));
  }
  {
    // When the hosts came from the status there is no capacity page, so the summary offers Done
    // alone and only the authorize page is opened.
    SCOPED_TRACE("from the status: no capacity page");
    Flow f;
    f.Status(false, {{"hosts", hosts}});
    f.Run({{{"click", "Continue"}}, {{"click", "Done"}}});
    EXPECT_EQ(f.Alerts().back(), "Measured coding capacity|" + lines + kSummaryTail + "|Done");
    EXPECT_EQ(f.URLs().size(), 1u);
  }
  {
    // With qualified hosts the picker appears. Its own capacity button opens the same page and
    // sends nothing further.
    SCOPED_TRACE("the picker's own capacity button");
    Flow f;
    f.Demand();
    f.Run({{{"click", "Continue"}}, {{"click", "Assess capacity"}}, {{"click", "Review cloud capacity"}}});
    EXPECT_EQ(f.URLs().back(), HostSetupService::Page(kIntent, "capacity"));
    EXPECT_EQ(f.service.ActionLog(), (std::vector<std::string>{"status", "demand"}));
  }
}

TEST(HostSelection, APendingInstallationIsContinuedOrCleared) {
  {
    SCOPED_TRACE("continue");
    Flow f;
    // The previous intent is stored before the run, so the flow offers to continue it after the
    // new approval.
    f.keychain.Put(pendingHostSetupQuery(), kPrevious);
    f.Run({{{"click", "Continue"}}, {{"click", "Continue installation"}}});
    EXPECT_EQ(f.Alerts(),
              (std::vector<std::string>{kApproval, "Return to model setup|Continue the pending installation after this "
                                                   "fresh account approval, or start a new selection.|Continue "
                                                   "installation, New selection"}));
    // Continuing sends resume with the old id. The new intent then replaces the stored one, and
    // only the finish hand-off runs: neither chooser is called.
    EXPECT_EQ(f.service.ActionLog(), (std::vector<std::string>{"status", "resume"}));
    EXPECT_EQ(base::json::ParseExact(f.service.Actions("resume")[0].body).value()["previous_intent_id"], kPrevious);
    EXPECT_EQ(f.Pending(), kIntent);
    EXPECT_EQ(f.handOffs, std::vector<std::string>{"finish " + kIntent + " none"});
  }
  {
    SCOPED_TRACE("new selection");
    Flow f;
    f.keychain.Put(pendingHostSetupQuery(), kPrevious);
    // Starts as "unset" so the check below can tell that the chooser actually ran and saw no item.
    std::optional<std::string> seen = "unset";
    f.atChoosers = [&] { seen = f.Pending(); };
    // A new selection leads to the capacity form. Cancel there ends the run after the status
    // request alone.
    f.Run({{{"click", "Continue"}}, {{"click", "New selection"}}, {{"click", "Cancel"}}});
    EXPECT_EQ(seen, std::nullopt);  // cleared before the continuations
    EXPECT_EQ(f.Alerts().back(), kCapacity);
    EXPECT_EQ(f.service.ActionLog(), std::vector<std::string>{"status"});
  }
  {
    SCOPED_TRACE("the resume is refused: the item stays as it was");
    Flow f;
    f.keychain.Put(pendingHostSetupQuery(), kPrevious);
    // A 409 refusal of resume ends the run in the failure alert, with no hand-off and the old item
    // kept.
    f.service.Script("resume", {HostSetupService::Refusal(409, "resume_unavailable")});
    f.Run({{{"click", "Continue"}}, {{"click", "Continue installation"}}, {{"click", "OK"}}});
    EXPECT_EQ(f.Failure(),
              "The previous approval cannot be resumed. Reopen setup and choose a new selection or your assigned "
              "connection.");
    EXPECT_EQ(f.Pending(), kPrevious);
    EXPECT_TRUE(f.handOffs.empty());
  }
}

TEST(HostSelection, AContinuationEndsTheFlow) {
  // With cloud true only the cloud chooser runs. With false it runs first and then the
  // assigned-host chooser returns true. Either way the flow stops after the approval prompt and
  // the status request.
  for (const bool cloud : {true, false}) {
    Flow f;
    f.cloudReturn = cloud;
    f.assignedHost = !cloud;
    f.Run({{{"click", "Continue"}}});
    EXPECT_EQ(f.handOffs.size(), cloud ? 1u : 2u);
    EXPECT_EQ(f.Alerts(), std::vector<std::string>{kApproval});
    EXPECT_EQ(f.service.ActionLog(), std::vector<std::string>{"status"});
  }
}

TEST(HostSelection, EachFailureEndsInOneAlert) {
  // A demand reply that has hosts but no cloud_url.
  const Value noDestination = Value{{"hosts", Hosts()}};
  struct Case {
    std::string name;
    std::function<void(Flow&)> arrange;
    std::vector<json> steps;
    std::string failure;
    std::vector<std::string> actions;
  };
  // Steps that reach the point just after the demand request; cases that fail later append more
  // steps.
  const std::vector<json> toPicker = {{{"click", "Continue"}}, {{"click", "Assess capacity"}}};
  // Takes both lists by value, so the shared toPicker list is never changed.
  auto plus = [](std::vector<json> a, std::vector<json> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"state pending",
       [](Flow& f) { f.service.Script("status", {HostSetupService::Reply({{"state", "pending"}, {"can_set_demand", true}})}); },
       {{{"click", "Continue"}}}, kNotApproved, {"status"}},
      {"authenticated without can_set_demand",
       [](Flow& f) { f.service.Script("status", {HostSetupService::Reply({{"state", "authenticated"}})}); },
       {{{"click", "Continue"}}}, kNotApproved, {"status"}},
      {"can_set_demand not Boolean", [](Flow& f) { f.Status(1); }, {{{"click", "Continue"}}}, kNotApproved, {"status"}},
      {"status hosts not an array", [](Flow& f) { f.Status(false, {{"hosts", "none"}}); }, {{{"click", "Continue"}}},
       kIncomplete, {"status"}},
      {"status hosts of non-objects", [](Flow& f) { f.Status(false, {{"hosts", Value::array({1})}}); },
       {{{"click", "Continue"}}}, kIncomplete, {"status"}},
      {"demand without cloud_url",
       [&](Flow& f) { f.service.Script("demand", {HostSetupService::Reply(noDestination)}); }, toPicker, kDestination,
       {"status", "demand"}},
      {"demand with another host's capacity page",
       [](Flow& f) {
         // The path and intent are right, but the host isn't the service's. The flow must reject
         // the destination rather than offer it.
         f.service.Script("demand", {HostSetupService::Reply(
                                        {{"cloud_url", "https://evil.example/agent-setup/host-intents/" + kIntent + "/capacity"},
                                         {"hosts", Hosts()}})});
       },
       toPicker, kDestination, {"status", "demand"}},
      {"demand without hosts",
       [](Flow& f) {
         // The reply has a valid cloud_url but no hosts, which the flow treats as an incomplete
         // assessment.
         f.service.Script("demand", [](const std::string& id, const Value&) {
           return HostSetupService::Reply({{"cloud_url", HostSetupService::Page(id, "capacity")}});
         });
       },
       toPicker, kIncomplete, {"status", "demand"}},
      {"thousands of hosts",
       [](Flow& f) {
         // 3000 entries that each carry only a valid id. The count alone has to produce the
         // too-many message.
         Value many = Value::array();
         for (int i = 0; i < 3000; ++i) many.push_back(Value{{"id", kDevice}});  // small, to fit an answer
         f.Demand(many);
       },
       toPicker, "Too many hosts were returned. Refresh your selection.", {"status", "demand"}},
      {"a host id with path characters",
       [](Flow& f) { f.Demand(Value::array({HostSetupService::Host("../../consume", "Studio", Value::array())})); },
       toPicker, "Olvenray returned incomplete host information.", {"status", "demand"}},
      {"preview no longer qualified",
       [](Flow& f) {
         // The preview returns the option with its final argument false. The flow must stop with
         // the qualification message instead of offering review.
         f.Demand();
         f.Preview(kDevice, "Studio", HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4, false), "now");
       },
       plus(toPicker, {{{"click", "Preview selection"}}}),
       "Host access or qualification changed. Refresh the available hosts.", {"status", "demand", "preview"}},
      {"review page of another stage",
       [](Flow& f) {
         // The select reply points at the right host and intent, but at the authorize page instead
         // of the review page, so it must be rejected as a destination.
         f.Demand();
         f.Preview(kDevice, "Studio", HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4), "now");
         f.service.Script("select", [](const std::string& id, const Value&) {
           return HostSetupService::Reply({{"review_url", HostSetupService::Page(id, "authorize")}});
         });
       },
       plus(toPicker, {{{"click", "Preview selection"}}, {{"click", "Review installation"}}, {{"click", "Open owner approval"}}}),
       kDestination, {"status", "demand", "preview", "select"}},
      {"service refusal",
       [](Flow& f) { f.service.Script("status", {HostSetupService::Refusal(403, "setup_unavailable")}); },
       {{{"click", "Continue"}}},
       "This setup session expired or its access changed. Reopen model host setup and approve a fresh browser "
       "session to return to your installation.",
       {"status"}},
      {"an HTML error page",
       [](Flow& f) { f.service.Script("status", {testing_support::SimResponse::Json(502, "<html>bad gateway</html>")}); },
       {{{"click", "Continue"}}}, "Host selection is unavailable. Check your connection and Olvenray access.", {"status"}},
  };
  // Checks shared by every case: exactly one failure alert at the end, no URL beyond the authorize
  // page, nothing stored as pending, and at most the two chooser entries in handOffs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    c.arrange(f);
    // The trailing OK dismisses the failure alert, so Run's check that every step was used still
    // holds.
    f.Run(plus(c.steps, {{{"click", "OK"}}}));
    EXPECT_EQ(f.Alerts().back(), "Host selection did not finish|" + c.failure + "|OK");
    EXPECT_EQ(f.service.ActionLog(), c.actions);
    EXPECT_EQ(f.URLs(), std::vector<std::string>{HostSetupService::Page(kIntent, "authorize")});
    EXPECT_EQ(f.Pending(), std::nullopt);
    EXPECT_TRUE(f.handOffs.size() <= 2u);  // the continuations at most, never the hand-off
  }
}

TEST(HostSelection, AnUncheckedAuthorizationPageIsNeverOpened) {
  // Three authorization URLs that differ from the expected page: another host, plain http, and an
  // added query. Each must be refused before anything is opened.
  for (const std::string& url : {"https://evil.example/agent-setup/host-intents/" + kIntent + "/authorize",
                                "http://" + testing_support::ServiceHost() + "/agent-setup/host-intents/" + kIntent +
                                    "/authorize",
                                HostSetupService::Page(kIntent, "authorize") + "?next=https://evil.example"}) {
    Flow f;
    f.service.ScriptCreation(HostSetupService::Reply({{"id", kIntent}, {"authorization_url", url}}, 201));
    // Only the failure alert appears; the approval prompt itself is never shown.
    f.Run({{{"click", "OK"}}});
    EXPECT_EQ(f.Alerts(), std::vector<std::string>{"Host selection did not finish|" + kDestination + "|OK"}) << url;
    EXPECT_TRUE(f.URLs().empty());
  }
  Flow f;
  // An intent id with path characters is refused as an invalid session, and no URL is opened.
  f.service.ScriptCreation(HostSetupService::Reply({{"id", "../../x"}, {"authorization_url", "https://x"}}, 201));
  f.Run({{{"click", "OK"}}});
  EXPECT_EQ(f.Failure(), "Invalid host selection session.");
  EXPECT_TRUE(f.URLs().empty());
}

TEST(HostSelection, FailuresOfThePendingItemAreShown) {
  using Op = keychain::MemoryStore::Op;
  {
    Flow f;
    // Makes the next keychain read fail, which happens when the pending item is looked up after
    // approval.
    f.keychain.FailNext(Op::kCopy, keychain::kInteractionNotAllowed);
    f.Run({{{"click", "Continue"}}, {{"click", "OK"}}});
    EXPECT_EQ(f.Failure(), "Pending setup could not be read from Keychain.");
  }
  {
    Flow f;
    f.Demand();
    f.Preview(kDevice, "Studio", HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4), "now");
    f.Select();
    // Makes the next keychain add fail, which happens when the selected intent is stored after
    // select.
    f.keychain.FailNext(Op::kAdd, keychain::kAuthFailed);
    f.Run({{{"click", "Continue"}}, {{"click", "Assess capacity"}}, {{"click", "Preview selection"}},
           {{"click", "Review installation"}}, {{"click", "Open owner approval"}}, {{"click", "OK"}}});
    EXPECT_EQ(f.Failure(), "Could not save setup progress in Keychain.");
    // The review page is not opened for an installation no later run could find.
    EXPECT_EQ(f.URLs().size(), 1u);
    // No scope was picked on the review alert, so the first item, "Owners and admins only", was
    // sent as owner_only.
    EXPECT_EQ(base::json::ParseExact(f.service.Actions("select")[0].body).value()["sharing_policy"], "owner_only");
  }
}

// ---- The capacity form on its own ---------------------------------------------------

TEST(RequestedHostDemand, AcceptsWholeNumbersInRange) {
  // The form's prefilled values. latency_target_ms is absent because its field starts empty and a
  // blank optional field is left out.
  const Value prefilled = {{"developers", 1},    {"concurrent_requests", 1}, {"context_limit", 4096},
                           {"output_limit", 512}, {"queue_limit", 4},         {"deadline_seconds", 55}};
  // Returns a copy of prefilled with one key replaced, so each case states only the value it
  // changes.
  auto with = [&](const std::string& key, Value v) {
    Value d = prefilled;
    d[key] = std::move(v);
    return d;
  };
  struct Case {
    std::string name;
    std::vector<json> steps;
    std::optional<Value> demand;
  };
  // Field indices follow the row order checked below: 0 developers through 6 latency.
  auto type = [](int field, const std::string& text) { return json{{"type", text}, {"field", field}}; };
  const json assess = {{"click", "Assess capacity"}};
  // Worked cases: "-0" and "0" give queue 0, but 0 is refused for developers and latency. "+5"
  // gives 5, while "+-5", a bare sign, spaces, exponents, decimals and non-ASCII digits are
  // refused. 9223372036854775807 is accepted as INT64_MAX, and one more is refused.
  const std::vector<Case> cases = {
      {"prefilled", {assess}, prefilled},
      {"queue 0", {type(4, "0"), assess}, with("queue_limit", 0)},
      {"queue -0", {type(4, "-0"), assess}, with("queue_limit", 0)},
      {"developers 0", {type(0, "0"), assess}, std::nullopt},
      {"latency given", {type(6, "250"), assess}, with("latency_target_ms", 250)},
      {"latency 0", {type(6, "0"), assess}, std::nullopt},
      {"leading space", {type(1, " 5"), assess}, std::nullopt},
      {"trailing space", {type(1, "5 "), assess}, std::nullopt},
      {"leading plus", {type(1, "+5"), assess}, with("concurrent_requests", 5)},
      {"plus and minus", {type(1, "+-5"), assess}, std::nullopt},
      {"sign alone", {type(1, "+"), assess}, std::nullopt},
      {"negative queue", {type(4, "-1"), assess}, std::nullopt},
      {"empty required", {type(3, ""), assess}, std::nullopt},
      {"exponent", {type(2, "1e3"), assess}, std::nullopt},
      {"decimal", {type(2, "1.0"), assess}, std::nullopt},
      {"Arabic-Indic digits", {type(2, "\u0665"), assess}, std::nullopt},
      {"largest", {type(2, "9223372036854775807"), assess}, with("context_limit", INT64_MAX)},
      {"beyond 64 bits", {type(2, "9223372036854775808"), assess}, std::nullopt},
      {"cancelled", {{{"click", "Cancel"}}}, std::nullopt},
  };
  // Each case gets a fresh backend. A nullopt result covers both refused input and Cancel.
  for (const Case& c : cases) {
    auto backend = std::make_shared<window::ScriptedBackend>(c.steps, "");
    std::optional<Value> got = requestedHostDemand(*backend);
    EXPECT_EQ(got.has_value(), c.demand.has_value()) << c.name;
    if (got && c.demand) {
      // Compares the written JSON, so key order and number form must match, not just the values.
      EXPECT_EQ(base::json::Write(*got).value(), base::json::Write(*c.demand).value()) << c.name;
    }
  }
  // The form as laid out: label and field of each row, 30 points apart.
  auto backend = std::make_shared<window::ScriptedBackend>(std::vector<json>{{{"click", "Cancel"}}}, "");
  (void)requestedHostDemand(*backend);
  // The first transcript entry is the form's alert, and its accessory holds the controls.
  const json form = backend->Transcript()[0]["accessory"];
  EXPECT_EQ(form["size"], json::array({400, 220}));
  // 14 controls: a label and a text field for each of the 7 rows, in that order.
  ASSERT_EQ(form["controls"].size(), 14u);
  const std::vector<std::string> labels = {"Active developers", "Simultaneous requests", "Context tokens",
                                           "Output tokens", "Queue slots", "Safety deadline (seconds)",
                                           "Latency objective (ms, optional)"};
  const std::vector<std::string> texts = {"1", "1", "4096", "512", "4", "55", ""};
  for (int row = 0; row < 7; ++row) {
    const json& label = form["controls"][2 * row];
    const json& field = form["controls"][2 * row + 1];
    EXPECT_EQ(label["text"], labels[row]);
    // Rows run top-down in the 400 by 220 view: row 0 at y 180, each next row 30 lower, so row 6
    // sits at y 0. Labels are 260 wide at x 0, and fields are 110 wide at x 270.
    EXPECT_EQ(label["frame"], window::ToJson(window::Rect{0, 180.0 - 30 * row, 260, 24}));
    EXPECT_EQ(field["kind"], "text");
    EXPECT_EQ(field["text"], texts[row]);
    EXPECT_EQ(field["frame"], window::ToJson(window::Rect{270, 180.0 - 30 * row, 110, 24}));
  }
}

}  // namespace
}  // namespace setupapp
