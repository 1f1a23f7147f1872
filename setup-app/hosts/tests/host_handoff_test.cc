// The road from host selection to a connected coding client, through the
// scripted window backend, against the simulated agent-setup API and team
// exchange: the installation waited for, the cloud and assigned
// continuations, the one-time code spent and handed to the client's team
// setup, which writes the project's files.
#include "setup-app/hosts/host_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "platform/keychain/memory_store.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/team_setup.h"
#include "setup-app/core/failures.h"
#include "setup-app/hosts/host_selection.h"
#include "testing/client_credentials.h"
#include "testing/client_setup.h"
#include "testing/host_setup.h"
#include "testing/scratch.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::HostSetupService;
using testing_support::ServiceSim;
using testing_support::SimResponse;
using testing_support::TeamSetupService;

// Intent the first run's service hands out; it names the authorization and review pages and is
// what the pending item holds after a review.
const std::string kIntent = "3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5c";
// Intent of the second run in the later-run test, so that run's pages differ from the first run's.
const std::string kLater = "4e3b0d2f-8c5e-4f9b-8d3a-1e2f3a4b5c6d";
// Device identity shown in the picker label.
const std::string kDevice = "11111111-2222-4333-8444-555555555555";
const std::string kDemand = "66666666-7777-4888-9999-aaaaaaaaaaaa";
// Two different hand-off ids, so a choice between equally titled cloud entries can be told apart
// by the id sent.
const std::string kHandoff = "88888888-1111-4222-8333-444444444444";
const std::string kHandoff2 = "99999999-1111-4222-8333-444444444444";
// Two offer ids, so the test can check which offer's status was asked for.
const std::string kOffer = "aaaaaaaa-1111-4222-8333-444444444444";
const std::string kOffer2 = "bbbbbbbb-1111-4222-8333-444444444444";
// Grant id returned by consume, accepted by the team exchange and quoted in the --team-opencode
// command line.
const std::string kGrant = "5b1e0c8a-7d3f-4e2a-9c6b-1a2b3c4d5e6f";
// A 64-character digest passed to the scripted option.
const std::string kDigest(64, 'c');
// Model the team exchange grants; the client's project file must contain it.
const std::string kModel = "org-coder";
// Executable path quoted in the configured message for the opencode client.
const std::string kExecutable = "/Applications/Olvenray Device Agent.app/Contents/MacOS/OlvenraySetup";

// The code the service hands out for each client.
std::string CodeFor(const std::string& client) { return "ol_team_setup_" + client + "_7f3a"; }

// Expected alerts in the form Shown() renders: message, informative text and comma-joined button
// titles, separated by "|".
const std::string kApproval =
    "Choose your model host|This Mac runs your coding client. Choose an enrolled Mac to run the model. Approve this "
    "setup in your browser, then continue.|Continue, Cancel";
const std::string kPendingQuestion =
    "Return to model setup|Continue the pending installation after this fresh account approval, or start a new "
    "selection.|Continue installation, New selection";
const std::string kCloud =
    "Return to approved cloud capacity|These deployments completed customer approval and capacity qualification. "
    "Connect this Mac using your individually assigned client access.|Connect client, Other model hosts, Cancel";
const std::string kAssigned =
    "Use an assigned model connection|Connect this Mac\u2019s coding client to an assigned Mac or cloud model. Model "
    "installation and host credentials stay on the model host.|Connect client, Choose a model host, Cancel";
const std::string kClient =
    "Connect your coding client|This Mac will use the approved remote model with your individual, revocable "
    "access. Existing unrelated project settings are preserved.|Choose project, Later";
const std::string kCapacity =
    "Capacity for your coding work|Enter developers and simultaneous model requests separately. Several sessions "
    "can create more than one request per developer. Capacity must pass qualification before use.|Assess capacity, "
    "Cancel";
// The installation wait alert; its text follows the latest installation word.
std::string Waiting(const std::string& text) { return "Model host setup|" + text + "|Check again, Close"; }
// The selection's single failure alert, whose only button reads OK.
std::string Failed(const std::string& text) { return "Host selection did not finish|" + text + "|OK"; }

// Picker label of the Reviewable host: name, device identity, model, and the 2 simultaneous / 4
// waiting of its scripted option.
const std::string kLabel = "Studio \u00b7 " + kDevice + " \u00b7 devstral \u00b7 2 simultaneous / 4 waiting";
// Three buttons, because the Reviewable demand reply carries a cloud_url.
const std::string kPicker =
    "Select your qualified model host|Your coding client stays on this Mac. Choose the model host by its name and "
    "enrolled identity. This step previews capacity only.|Preview selection, Cancel, Review cloud capacity";
// "now" comes from the previewed option's assessed_at; both buttons appear because the default
// status allows setting demand.
const std::string kPreview =
    "Model host selection preview|" + kLabel +
    "\nAssessed: now\n\nThis Mac remains your coding client. No model was installed and no client access was "
    "changed. Installation and connection require a separate owner-approved setup.|Done, Review installation";
const std::string kReview =
    "Review model installation|" + kLabel +
    "\nChoose the access scope to review in your browser. The current model remains authorized while the selected "
    "host prepares the replacement.|Open owner approval, Cancel";

// A cloud return with fixed capacity numbers; its label reads "Team cloud · devstral · 12
// developers / 4 simultaneous / 8 waiting".
Value CloudEntry(const std::string& name, const std::string& handoff, const std::string& client) {
  return {{"name", name},          {"model", "devstral"},      {"developers", 12},       {"concurrent_requests", 4},
          {"queue_limit", 8},      {"handoff_id", handoff},    {"offer_id", kOffer},     {"client_id", client}};
}
// An assigned-connection offer, labelled in the pop-up as name, model and client id.
Value OfferEntry(const std::string& id, const std::string& name, const std::string& client) {
  return {{"offer_id", id}, {"client_id", client}, {"name", name}, {"model", "qwen"}};
}

// The whole road of one run of the app: the selection, its hand-off and
// the team setup, each meeting the simulated service.
struct Road {
  ServiceSim sim;
  // All three services answer through one simulator, so the action log and the team's exchanges
  // see every request of a run.
  HostSetupService service{sim};
  ClientCredentialService credentials{sim};
  TeamSetupService team{sim, credentials};
  std::shared_ptr<keychain::MemoryStore> keychain;  // the pending-setup item's, kept across runs
  // Kept apart from the pending-setup store, so credential writes and the reminder never share a
  // keychain.
  std::shared_ptr<keychain::MemoryStore> credentialStore = std::make_shared<keychain::MemoryStore>();
  testing_support::ScratchDir dir{"handoff"};
  // The home used for tool discovery and the project the client's files are written into, both
  // inside the scratch directory.
  std::string home = dir / "home", project = dir / "project";
  TeamSetup teamSetup;
  std::shared_ptr<window::ScriptedBackend> backend;
  std::vector<std::string> handed;  // "client code", as the team setup got them

  // Passing in a shared store lets two Roads, one per run, see the same pending item.
  explicit Road(std::shared_ptr<keychain::MemoryStore> pending = std::make_shared<keychain::MemoryStore>(),
                const std::string& intent = kIntent)
      : keychain(std::move(pending)) {
    // The intent this run's authorization and review pages carry, as ReviewShown expects.
    service.QueueIntent(intent);
    // Default: an authenticated status that allows demand and lists no hosts, then "ready" on the
    // first installation poll.
    Status({});
    // The code is spent once, for the client asked for.
    service.Script("consume", [](const std::string&, const Value& body) {
      // The client comes from the request body, so consume answers whichever client the hand-off
      // chose.
      const std::string client = body.value("client_id", "");
      return HostSetupService::Reply({{"client_id", client}, {"code", CodeFor(client)}, {"grant_id", kGrant}});
    });
    // The team exchange accepts these two clients' codes, both for kModel and kGrant.
    for (const char* client : {"opencode", "claude_code"}) team.AcceptCode(CodeFor(client), client, kModel, kGrant);
    fs::create_directories(project);
    // A stub opencode that exits 0, made executable, so the team setup finds the tool in this
    // home.
    const fs::path opencode = fs::path(home) / ".opencode/bin/opencode";
    fs::create_directories(opencode.parent_path());
    std::ofstream(opencode) << "#!/bin/sh\nexit 0\n";
    fs::permissions(opencode, fs::perms::owner_all);
    teamSetup.executable = kExecutable;
    teamSetup.tools.home = home;
    teamSetup.tools.systemFolders = {dir / "usr/local/bin"};
    // Default credential services, with the keychain and lock directory moved into the test's own
    // space.
    teamSetup.credentials = defaultCredentialServices();
    teamSetup.credentials.keychain = credentialStore;
    teamSetup.credentials.lockDirectory = dir / "locks";
  }
  // Uninstalls the scripted backend so no later test sees this one.
  ~Road() { window::Install(nullptr); }

  // The selection's "status" reply with these members, then the
  // installation's words one per later "status" request (the last kept).
  void Status(const Value& members, const std::vector<Value>& installations = {"ready"}) {
    Value reply = {{"state", "authenticated"}, {"can_set_demand", true}, {"hosts", Value::array()}};
    // Given members replace the defaults key by key; for example, {"can_set_demand", false}.
    if (members.is_object()) reply.update(members);
    std::vector<SimResponse> answers = {HostSetupService::Reply(reply)};
    for (const Value& word : installations) {
      Value poll = {{"state", "authenticated"}};
      // A null word leaves the installation member out of that poll.
      if (!word.is_null()) poll["installation"] = word;
      answers.push_back(HostSetupService::Reply(poll));
    }
    // The scripted answers are served in order, and the last one repeats.
    service.Script("status", answers);
  }
  // A host to choose, its preview and its review page.
  void Reviewable() {
    // The one qualified option: digest, demand id, model "devstral", 2 simultaneous and 4 waiting.
    const Value option = HostSetupService::Option(kDigest, kDemand, "devstral", 2, 4);
    const Value hosts = Value::array({HostSetupService::Host(kDevice, "Studio", Value::array({option}))});
    // The demand reply carries a cloud_url, so the capacity URL exists and the picker gets its
    // third button.
    service.Script("demand", [hosts](const std::string& id, const Value&) {
      return HostSetupService::Reply({{"cloud_url", HostSetupService::Page(id, "capacity")}, {"hosts", hosts}});
    });
    Value previewed = option;
    previewed["assessed_at"] = "now";
    Value host = HostSetupService::Host(kDevice, "Studio");
    // The previewed host carries no options member.
    host.erase("options");
    service.Script("preview", {HostSetupService::Reply({{"read_only", true}, {"host", host}, {"option", previewed}})});
    service.Script("select", [](const std::string& id, const Value&) {
      return HostSetupService::Reply({{"review_url", HostSetupService::Page(id, "review")}});
    });
  }

  // Runs one whole selection with these scripted steps, then requires that every step was used and
  // that no step error or exhaustion was logged.
  void Run(std::vector<json> steps) {
    backend = std::make_shared<window::ScriptedBackend>(std::move(steps), "");
    window::Install(backend);
    HostSelectionSetup setup;
    setup.backend = backend.get();
    setup.keychain = keychain.get();
    // The deliver callback records the client, the code and whether the pending item was still
    // stored at that moment, then runs the real team setup.
    setup.handOff = hostHandOff({backend.get(), keychain.get(), [this](const std::string& client, const std::string& code) {
                                   // The reminder is gone before the code is used.
                                   handed.push_back(client + " " + code + (Pending() ? " (still pending)" : ""));
                                   showTeamSetup(*backend, client, code, teamSetup);
                                 }});
    showHostSelection(setup);
    EXPECT_EQ(backend->StepsLeft(), 0u);
    for (const json& line : backend->Transcript()) {
      EXPECT_TRUE(line["event"] != "step_error" && line["event"] != "script_exhausted") << line.dump();
    }
  }

  // Every dialog and browser page in order: an alert as
  // "message|informative|button, button", the folder chooser as "folder",
  // a page as "open <url>".
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (const json& e : backend->Transcript()) {
      if (e["event"] == "alert") {
        std::string buttons;
        // Titles are joined with ", " to match the kApproval-style constants.
        for (const json& b : e["buttons"]) buttons += (buttons.empty() ? "" : ", ") + b["title"].get<std::string>();
        out.push_back(e["message"].get<std::string>() + "|" + e["informative"].get<std::string>() + "|" + buttons);
      } else if (e["event"] == "folder") {
        out.push_back("folder");
      } else if (e["event"] == "open_url") {
        out.push_back("open " + e["url"].get<std::string>());
      }
    }
    return out;
  }
  // The accessory of the first alert with this title.
  json Accessory(const std::string& message) const {
    for (const json& e : backend->Transcript()) {
      // Returns the first match only, or null if no alert had this title.
      if (e["event"] == "alert" && e["message"] == message) return e["accessory"];
    }
    return nullptr;
  }
  // Request body of the i-th call to this action, or null when there were fewer calls.
  Value Body(const std::string& action, size_t i = 0) const {
    auto requests = service.Actions(action);
    return i < requests.size() ? base::json::ParseExact(requests[i].body).value() : Value();
  }
  // The pending-setup item as the selection stores it.
  std::optional<std::string> Pending() const { return keychain->Get(pendingHostSetupQuery()); }
  std::string Read(const std::string& relative) const {
    auto bytes = base::ReadFile((fs::path(project) / relative).string());
    return bytes.ok() ? *bytes : "<none>";
  }
  // What the team setup said at its end.
  std::string Configured(const std::string& client) const {
    // Expected final alerts of the team setup; the opencode one quotes the project, the executable
    // and the grant.
    if (client == "claude_code") {
      return "Organisation model configured|Restart Claude Code in project. Access renews from Keychain and remains "
             "revocable by your organisation.|OK";
    }
    return "Organisation model configured|OpenCode is configured for this project. Credentials stay in Keychain. "
           "Start it in a terminal:\n\ncd '" +
           project + "'\n'" + kExecutable + "' --team-opencode '" + kGrant + "'|OK";
  }
};

// Concatenates step lists in the order given.
std::vector<json> Steps(std::initializer_list<std::vector<json>> parts) {
  std::vector<json> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
json Click(const std::string& title) { return {{"click", title}}; }

// From the approval to the installation review, whose page is then opened.
const std::vector<json> kToReview = {Click("Continue"), Click("Assess capacity"), Click("Preview selection"),
                                     Click("Review installation"), Click("Open owner approval")};
// The pages and alerts from the approval through to the opened review page, for the given intent.
std::vector<std::string> ReviewShown(const std::string& intent = kIntent) {
  return {"open " + HostSetupService::Page(intent, "authorize"), kApproval, kCapacity, kPicker, kPreview, kReview,
          "open " + HostSetupService::Page(intent, "review")};
}

TEST(HostHandOff, TheCodeGoesToTheChosenClientsTeamSetup) {
  // One way of reaching the client alert, with what it must show, send and hand on.
  struct Case {
    std::string name;
    std::function<void(Road&)> arrange;
    std::vector<json> steps;
    std::vector<std::string> shown;  // before the client alert
    std::vector<std::string> actions;
    std::string client;
    bool fixed;  // the client came with the continuation
  };
  // The first two cases reach the client alert by review; the last two arrive through a
  // continuation that fixes the client.
  const std::vector<Case> cases = {
      {"reviewed, the pop-up left at its first item",
       [](Road& r) { r.Reviewable(); },
       Steps({kToReview, {Click("Choose project")}}),
       ReviewShown(),
       {"status", "demand", "preview", "select", "status", "consume"},
       "opencode",
       false},
      {"reviewed, Claude Code chosen",
       [](Road& r) { r.Reviewable(); },
       Steps({kToReview, {{{"select", "Claude Code"}}, Click("Choose project")}}),
       ReviewShown(),
       {"status", "demand", "preview", "select", "status", "consume"},
       "claude_code",
       false},
      {"a cloud return for Claude Code",
       [](Road& r) {
         // The status reply offers one cloud return fixed to claude_code.
         r.Status({{"cloud_returns", Value::array({CloudEntry("Team cloud", kHandoff, "claude_code")})}});
         // The cloud-return call answers approved, so the hand-off goes on.
         r.service.Script("cloud-return", {HostSetupService::Reply({{"state", "approved"}})});
       },
       {Click("Continue"), Click("Connect client"), Click("Choose project")},
       {"open " + HostSetupService::Page(kIntent, "authorize"), kApproval, kCloud},
       {"status", "cloud-return", "status", "consume"},
       "claude_code",
       true},
      {"an assigned connection for OpenCode",
       [](Road& r) {
         r.Status({{"offers", Value::array({OfferEntry(kOffer, "Studio", "opencode")})}});
         // The offer's connection is ready, so "Connect client" goes on to the offer request.
         r.service.Script("connection-status", {HostSetupService::Reply({{"code", "ready"}})});
       },
       {Click("Continue"), Click("Connect client"), Click("Choose project")},
       {"open " + HostSetupService::Page(kIntent, "authorize"), kApproval, kAssigned},
       {"status", "connection-status", "offer", "status", "consume"},
       "opencode",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Road for each case, so no pending item or scripted answer carries over.
    Road r;
    c.arrange(r);
    // Each case ends by choosing the project folder and closing the configured alert.
    r.Run(Steps({c.steps, {{{"folder", r.project}}, Click("OK")}}));
    std::vector<std::string> want = c.shown;
    want.insert(want.end(), {kClient, "folder", r.Configured(c.client)});
    EXPECT_EQ(r.Shown(), want);
    EXPECT_EQ(r.service.ActionLog(), c.actions);
    const json popup = r.Accessory("Connect your coding client");
    EXPECT_EQ(popup["size"], json::array({300, 26}));
    EXPECT_EQ(popup["controls"][0]["items"], json::array({"OpenCode", "Claude Code"}));
    // A client that came with a continuation is preselected and its pop-up disabled; a reviewed
    // client leaves the pop-up with no "enabled" key.
    if (c.fixed) {
      EXPECT_EQ(popup["controls"][0]["selected"], c.client == "opencode" ? 0 : 1);
      EXPECT_EQ(popup["controls"][0]["enabled"], false);
    } else {
      EXPECT_FALSE(popup["controls"][0].contains("enabled"));
    }
    EXPECT_EQ(r.Body("consume")["client_id"], c.client);
    // Handed on once, without "(still pending)": the reminder was cleared before the code was
    // used.
    EXPECT_EQ(r.handed, std::vector<std::string>{c.client + " " + CodeFor(c.client)});
    // The team exchange spent the code and the client's file points at the
    // organisation's model.
    ASSERT_EQ(r.team.Exchanges().size(), 1u);
    EXPECT_EQ(json::parse(r.team.Exchanges()[0].body), json({{"code", CodeFor(c.client)}}));
    EXPECT_EQ(r.team.IssuedGrants().at(0).client, c.client);
    EXPECT_NE(r.Read(c.client == "opencode" ? "opencode.json" : ".claude/settings.local.json").find(kModel),
              std::string::npos);
    // The pending item is gone at the end of each road.
    EXPECT_EQ(r.Pending(), std::nullopt);
  }
}

TEST(HostHandOff, PiIsNoHandOffClient) {
  // The hand-off connects OpenCode and Claude Code only: a cloud return for
  // Pi is refused before anything is sent, an assigned Pi connection is not
  // offered.
  {
    Road r;
    r.Status({{"cloud_returns", Value::array({CloudEntry("Team cloud", kHandoff, "pi")})}});
    // The cloud return for "pi" is refused at "Connect client", and only the first status went
    // out.
    r.Run({Click("Continue"), Click("Connect client"), Click("OK")});
    EXPECT_EQ(r.Shown().back(), Failed("Cloud continuation is unavailable."));
    EXPECT_EQ(r.service.ActionLog(), std::vector<std::string>{"status"});
  }
  {
    Road r;
    r.Status({{"offers", Value::array({OfferEntry(kOffer, "Studio", "pi")})}});
    // The pi offer is not offered, so the flow goes straight to the capacity form, where Cancel
    // ends it.
    r.Run({Click("Continue"), Click("Cancel")});
    EXPECT_EQ(r.Shown().back(), kCapacity);
    EXPECT_TRUE(r.team.Exchanges().empty());
  }
}

TEST(HostHandOff, TheInstallationIsCheckedUntilItIsReady) {
  // Each "Check again" asks anew; the text follows the latest word.
  Road r;
  r.Reviewable();
  // Nine words that are not ready, among them a null and a number, then "assigned_connection",
  // which leads on to the client alert like "ready".
  const std::vector<Value> words = {"awaiting_approval", "preparing", "starting",   "failed",   "cancelled",
                                    "unavailable",       "rebooting", Value(),      7,          "assigned_connection"};
  r.Status({}, words);
  std::vector<json> steps = kToReview;
  // One click for each word after the first: the review's own poll shows the first word, each
  // "Check again" the next, nine waits in all.
  for (size_t i = 0; i + 1 < words.size(); ++i) steps.push_back(Click("Check again"));
  steps.push_back(Click("Later"));
  r.Run(steps);
  // Shared by the last four non-ready words: "unavailable", "rebooting", the null and 7.
  const std::string unavailable = "The approved installation is unavailable. Review its status in Olvenray.";
  std::vector<std::string> want = ReviewShown();
  for (const std::string& text :
       {std::string("Approve the exact host and model in your browser."),
        std::string("The selected model host is preparing verified model files. You can close setup and return "
                    "later."),
        std::string("The selected model host is starting and checking the approved model."),
        std::string("Preparation failed. The previous configuration remains authorized. Review host status before "
                    "trying again."),
        std::string("This installation approval was replaced or cancelled. Start a new selection."), unavailable,
        unavailable, unavailable, unavailable}) {
    want.push_back(Waiting(text));
  }
  want.push_back(kClient);
  EXPECT_EQ(r.Shown(), want);
  // One status for the selection plus one for each word.
  EXPECT_EQ(r.service.Actions("status").size(), 1 + words.size());
  // "Later" spends nothing and keeps the reminder for a later run.
  EXPECT_TRUE(r.service.Actions("consume").empty());
  EXPECT_EQ(r.Pending(), kIntent);
}

TEST(HostHandOff, APendingInstallationIsHandedOnInALaterRun) {
  // The store shared by both runs.
  auto keychain = std::make_shared<keychain::MemoryStore>();
  {
    SCOPED_TRACE("the first run reviews and closes the wait");
    Road r(keychain);
    r.Reviewable();
    // One poll answering "preparing", which the run closes at once.
    r.Status({}, {"preparing"});
    r.Run(Steps({kToReview, {Click("Close")}}));
    EXPECT_EQ(r.Shown().back(),
              Waiting("The selected model host is preparing verified model files. You can close setup and return "
                      "later."));
    // Closing the wait keeps the reviewed intent for the next run.
    EXPECT_EQ(r.Pending(), kIntent);
  }
  {
    SCOPED_TRACE("the later run continues it");
    // The second run gets kLater, so its authorization page differs from the first run's.
    Road r(keychain, kLater);
    // After the selection status, "starting" follows the resume and "ready" follows "Check again".
    r.Status({}, {"starting", "ready"});
    r.Run({Click("Continue"), Click("Continue installation"), Click("Check again"), {{"select", "Claude Code"}},
           Click("Choose project"), {{"folder", r.project}}, Click("OK")});
    EXPECT_EQ(r.Shown(),
              (std::vector<std::string>{"open " + HostSetupService::Page(kLater, "authorize"), kApproval,
                                        kPendingQuestion,
                                        Waiting("The selected model host is starting and checking the approved model."),
                                        kClient, "folder", r.Configured("claude_code")}));
    // The resume comes right after the first status, before any continuation or demand.
    EXPECT_EQ(r.service.ActionLog(), (std::vector<std::string>{"status", "resume", "status", "status", "consume"}));
    // The resume names the intent stored by the first run.
    EXPECT_EQ(r.Body("resume")["previous_intent_id"], kIntent);
    EXPECT_EQ(r.handed, std::vector<std::string>{"claude_code " + CodeFor("claude_code")});
    // Cleared once the code reached the team setup.
    EXPECT_EQ(r.Pending(), std::nullopt);
  }
}

TEST(HostHandOff, ACodeHandedOutIsUsedWhenTheReminderCannotBeCleared) {
  Road r;
  r.Reviewable();
  // The next delete in the pending store fails, so the reminder cannot be cleared.
  r.keychain->FailNext(keychain::MemoryStore::Op::kDelete, keychain::kInteractionNotAllowed);
  // The first OK closes the configured alert and the second closes the failure alert.
  r.Run(Steps({kToReview, {Click("Choose project"), {{"folder", r.project}}, Click("OK"), Click("OK")}}));
  // The team setup ran with the code, and the failure came after it.
  std::vector<std::string> want = ReviewShown();
  want.insert(want.end(), {kClient, "folder", r.Configured("opencode"),
                           Failed("Could not clear the completed setup reminder in Keychain.")});
  EXPECT_EQ(r.Shown(), want);
  // The code was used while the reminder was still stored.
  EXPECT_EQ(r.handed, std::vector<std::string>{"opencode " + CodeFor("opencode") + " (still pending)"});
  EXPECT_EQ(r.team.Exchanges().size(), 1u);
  // The reminder stays for a later run.
  EXPECT_EQ(r.Pending(), kIntent);
}

TEST(HostHandOff, TheContinuationsLeadOnOrEnd) {
  // One cloud entry and one offer, both for opencode.
  const Value cloud = Value::array({CloudEntry("Team cloud", kHandoff, "opencode")});
  const Value offers = Value::array({OfferEntry(kOffer, "Studio", "opencode")});
  const std::string authorize = "open " + HostSetupService::Page(kIntent, "authorize");
  struct Case {
    std::string name;
    Value members;
    std::vector<json> steps;
    std::vector<std::string> shown;
  };
  // Each case ends at a continuation or the capacity form without a second request.
  const std::vector<Case> cases = {
      {"neither: nothing shown", Value::object(), {Click("Continue"), Click("Cancel")},
       {authorize, kApproval, kCapacity}},
      {"both passed over", {{"cloud_returns", cloud}, {"offers", offers}},
       {Click("Continue"), Click("Other model hosts"), Click("Choose a model host"), Click("Cancel")},
       {authorize, kApproval, kCloud, kAssigned, kCapacity}},
      {"the cloud cancelled", {{"cloud_returns", cloud}, {"offers", offers}}, {Click("Continue"), Click("Cancel")},
       {authorize, kApproval, kCloud}},
      {"the assigned connection cancelled", {{"offers", offers}}, {Click("Continue"), Click("Cancel")},
       {authorize, kApproval, kAssigned}},
      {"an empty cloud list", {{"cloud_returns", Value::array()}}, {Click("Continue"), Click("Cancel")},
       {authorize, kApproval, kCapacity}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    r.Status(c.members);
    r.Run(c.steps);
    EXPECT_EQ(r.Shown(), c.shown);
    // Only the selection status goes out: no continuation or demand request is sent.
    EXPECT_EQ(r.service.ActionLog(), std::vector<std::string>{"status"});
  }
}

TEST(HostHandOff, TheCloudListAndItsChoice) {
  {
    SCOPED_TRACE("equal titles are chosen by position; 400 are listed");
    Value entries = Value::array({CloudEntry("Team cloud", kHandoff, "opencode"),
                                  CloudEntry("Team cloud", kHandoff2, "opencode")});
    while (entries.size() < 400) entries.push_back(CloudEntry("More", kHandoff, "opencode"));
    Road r;
    r.Status({{"cloud_returns", entries}});
    r.service.Script("cloud-return", {HostSetupService::Reply({{"state", "approved"}})});
    // Choosing index 1 picks the second "Team cloud", which can be told apart only by its hand-off
    // id.
    r.Run({Click("Continue"), {{"select", 1}}, Click("Connect client"), Click("Later")});
    const json popup = r.Accessory("Return to approved cloud capacity");
    EXPECT_EQ(popup["size"], json::array({520, 26}));
    ASSERT_EQ(popup["controls"][0]["items"].size(), 400u);
    EXPECT_EQ(popup["controls"][0]["items"][0],
              "Team cloud \u00b7 devstral \u00b7 12 developers / 4 simultaneous / 8 waiting");
    EXPECT_EQ(popup["controls"][0]["items"][1], popup["controls"][0]["items"][0]);
    EXPECT_EQ(r.Body("cloud-return")["handoff_id"], kHandoff2);
    EXPECT_EQ(r.Shown().back(), kClient);
  }
  {
    SCOPED_TRACE("an assigned connection that is not ready is shown, nothing chosen");
    Road r;
    r.Status({{"offers", Value::array({OfferEntry(kOffer, "Studio", "opencode"), OfferEntry(kOffer2, "Air", "claude_code")})}});
    // With capacity_full, the status check stops at an attention alert and no offer request is
    // sent.
    r.service.Script("connection-status", {HostSetupService::Reply({{"code", "capacity_full"}})});
    r.Run({Click("Continue"), {{"select", 1}}, Click("Connect client"), Click("Done")});
    EXPECT_EQ(r.Accessory("Use an assigned model connection")["controls"][0]["items"],
              json::array({"Studio \u00b7 qwen \u00b7 opencode", "Air \u00b7 qwen \u00b7 claude_code"}));
    EXPECT_EQ(r.Shown().back(),
              "Model connection needs attention|Active capacity and the waiting queue are full. Wait before submitting "
              "new work.|Done");
    EXPECT_EQ(r.service.ActionLog(), (std::vector<std::string>{"status", "connection-status"}));
    // The status was asked for the offer at index 1.
    EXPECT_EQ(r.Body("connection-status")["offer_id"], kOffer2);
  }
}

// Each refusal ends in the selection's failure alert: no code reaches a team
// setup, and a reviewed installation stays pending for a later run.
struct Refusal {
  std::string name;
  std::function<void(Road&)> arrange;
  std::vector<json> steps;
  // Text of the failure alert expected last.
  std::string failure;
  std::vector<std::string> actions;
};

// Runs each refusal in a fresh Road and closes the failure alert with OK.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    c.arrange(r);
    r.Run(Steps({c.steps, {Click("OK")}}));
    EXPECT_EQ(r.Shown().back(), Failed(c.failure));
    EXPECT_EQ(r.service.ActionLog(), c.actions);
    EXPECT_TRUE(r.handed.empty());
    EXPECT_TRUE(r.team.Exchanges().empty());
    // A pending item is expected only where the fourth action is "select", since the review stored
    // it before the failure: {"status","demand","preview","select","status"} expects kIntent, and
    // {"status"} expects nothing.
    EXPECT_EQ(r.Pending(), c.actions.size() > 3 && c.actions[3] == "select" ? std::optional(kIntent) : std::nullopt);
  }
}

TEST(HostHandOff, TheContinuationsRefuseWhatTheyCannotCheck) {
  // Arranges a status reply listing only this cloud entry.
  auto cloud = [](Value entry) {
    return [entry](Road& r) { r.Status({{"cloud_returns", Value::array({entry})}}); };
  };
  // A default cloud entry with one member removed.
  auto without = [](const std::string& key) {
    Value e = CloudEntry("Team cloud", kHandoff, "opencode");
    e.erase(key);
    return e;
  };
  // A default cloud entry with one member replaced.
  auto with = [](const std::string& key, Value v) {
    Value e = CloudEntry("Team cloud", kHandoff, "opencode");
    e[key] = std::move(v);
    return e;
  };
  auto offered = [](Value entry) {
    return [entry](Road& r) { r.Status({{"offers", Value::array({entry})}}); };
  };
  // Refusals that need "Connect client" concern the chosen entry; those after "Continue" alone are
  // caught in the listing, before its alert.
  const std::vector<json> connect = {Click("Continue"), Click("Connect client")};
  ExpectRefusals({
      {"401 cloud returns",
       [](Road& r) {
         Value many = Value::array();
         // 401 entries, one more than the 400 listed in TheCloudListAndItsChoice.
         for (int i = 0; i < 401; ++i) many.push_back(CloudEntry("c", kHandoff, "opencode"));
         r.Status({{"cloud_returns", many}});
       },
       {Click("Continue")}, "Refresh cloud continuation in Olvenray.", {"status"}},
      {"a cloud entry without a model", cloud(without("model")), {Click("Continue")},
       "Cloud capacity information is incomplete.", {"status"}},
      {"a cloud entry with developers as text", cloud(with("developers", "12")), {Click("Continue")},
       "Cloud capacity information is incomplete.", {"status"}},
      {"a cloud entry with a fractional queue", cloud(with("queue_limit", 1.5)), {Click("Continue")},
       "Cloud capacity information is incomplete.", {"status"}},
      {"the chosen cloud entry without a handoff id", cloud(without("handoff_id")), connect,
       "Personal cloud access is unavailable.", {"status"}},
      {"a client id that is not text", cloud(with("client_id", 3)), connect,
       "Personal cloud access is unavailable.", {"status"}},
      {"a handoff id with path characters", cloud(with("handoff_id", "../../consume")), connect,
       "Cloud continuation is unavailable.", {"status"}},
      {"an offer id that is no UUID", cloud(with("offer_id", kOffer + "/x")), connect,
       "Cloud continuation is unavailable.", {"status"}},
      {"the cloud deployment not approved",
       [](Road& r) {
         r.Status({{"cloud_returns", Value::array({CloudEntry("Team cloud", kHandoff, "opencode")})}});
         // A deployment still "qualifying" fails after the cloud-return call.
         r.service.Script("cloud-return", {HostSetupService::Reply({{"state", "qualifying"}})});
       },
       connect, "Cloud deployment or capacity qualification is not ready.", {"status", "cloud-return"}},
      {"an assigned offer id with path characters", offered(OfferEntry("../consume", "Studio", "opencode")),
       {Click("Continue")}, "Assigned connection information is incomplete.", {"status"}},
      {"an assigned offer without a name",
       offered(Value{{"offer_id", kOffer}, {"client_id", "claude_code"}, {"model", "qwen"}}), {Click("Continue")},
       "Assigned connection information is incomplete.", {"status"}},
      {"the assigned connection refused",
       [](Road& r) {
         r.Status({{"offers", Value::array({OfferEntry(kOffer, "Studio", "opencode")})}});
         r.service.Script("connection-status", {HostSetupService::Reply({{"code", "ready"}})});
         // The offer request itself is refused with a 409.
         r.service.Script("offer", {HostSetupService::Refusal(409, "assigned_access_unavailable")});
       },
       connect,
       "Your assigned connection is unavailable. Review its readiness and your individual access in Olvenray.",
       {"status", "connection-status", "offer"}},
  });
}

TEST(HostHandOff, TheHandOffRefusesWhatItCannotCheck) {
  // Message for a refused consume.
  const std::string notReady =
      "Personal access is not ready. Check the approved host\u2019s readiness, connection billing and your assigned "
      "client access in Olvenray.";
  // Message for any consume reply that fails the hand-off's checks.
  const std::string incompleteAccess = "Olvenray returned incomplete personal client access.";
  // A Reviewable road whose consume answers with this reply instead of the echoing default.
  auto consumed = [](Value reply) {
    return [reply](Road& r) {
      r.Reviewable();
      r.service.Script("consume", {HostSetupService::Reply(reply)});
    };
  };
  auto refusedConsume = [](Road& r) {
    r.Reviewable();
    r.service.Script("consume", {HostSetupService::Refusal(409, "setup_not_ready")});
  };
  // The review followed by "Choose project" reaches consume.
  const std::vector<json> handOff = Steps({kToReview, {Click("Choose project")}});
  const std::vector<std::string> reviewed = {"status", "demand", "preview", "select", "status", "consume"};
  // Among the bad consume replies, the long code is "ol_team_setup_" (14 characters) plus 166 "x",
  // 180 characters in all.
  ExpectRefusals({
      {"the installation check refused",
       [](Road& r) {
         r.Reviewable();
         // The first status passes; the installation poll after the review is refused with a 403.
         r.service.Script("status", {HostSetupService::Reply({{"state", "authenticated"}, {"can_set_demand", true}}),
                                     HostSetupService::Refusal(403, "setup_unavailable")});
       },
       kToReview,
       "This setup session expired or its access changed. Reopen model host setup and approve a fresh browser "
       "session to return to your installation.",
       {"status", "demand", "preview", "select", "status"}},
      {"consume refused", refusedConsume, handOff, notReady, reviewed},
      {"a code of another form",
       consumed({{"client_id", "opencode"}, {"code", "ol_setup_7f3a"}, {"grant_id", kGrant}}), handOff,
       incompleteAccess, reviewed},
      {"a code of 180 characters",
       consumed({{"client_id", "opencode"}, {"code", "ol_team_setup_" + std::string(166, 'x')}, {"grant_id", kGrant}}),
       handOff, incompleteAccess, reviewed},
      {"a code for the other client",
       consumed({{"client_id", "claude_code"}, {"code", CodeFor("claude_code")}, {"grant_id", kGrant}}), handOff,
       incompleteAccess, reviewed},
      {"a grant id with path characters",
       consumed({{"client_id", "opencode"}, {"code", CodeFor("opencode")}, {"grant_id", "../" + kGrant}}), handOff,
       incompleteAccess, reviewed},
  });
}

}  // namespace
}  // namespace setupapp
