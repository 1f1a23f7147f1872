/*
 * Drives ScriptedBackend through alerts, panels, the folder chooser, web addresses and progress
 * windows, checking both the codes its steps produce and the transcript lines it records. Each
 * test builds a fresh backend from its own step list and makes the dialog calls in order. It then
 * reads Transcript() by event name and by position, so an added or reordered line shifts these
 * indices.
 */
#include "platform/window/scripted_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "platform/window/layout.h"

namespace window {
namespace {

using nlohmann::json;

// An empty transcript path keeps the lines in memory only, which is all Transcript() needs.
std::shared_ptr<ScriptedBackend> Backend(std::vector<json> steps, std::string transcript = "") {
  return std::make_shared<ScriptedBackend>(std::move(steps), std::move(transcript));
}

PanelState TwoButtonPanel() {
  PanelState s;
  s.window_title = "W";
  s.message = "Title";
  s.informative = "Details";
  s.buttons = {{"First", 1000, "\r"}, {"Cancel", 1001, "\x1b"}};
  // The layout matches the two-button case in layout_test, which the transcript-file test below
  // reads back as [340, 384].
  s.layout = LayoutPanel(std::nullopt, {1000, 1001});
  return s;
}

TEST(ScriptedAlert, StepsChooseButtons) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::vector<std::string> buttons;
    int want;
  } cases[] = {
      {"click by title", {{{"click", "Back"}}}, {"Get a claim code", "Back"}, 1001},
      {"click by code", {{{"click", 1002}}}, {"A", "B", "C"}, 1002},
      {"return is the first button", {{{"key", "return"}}}, {"A", "Cancel"}, 1000},
      {"escape is Cancel", {{{"key", "escape"}}}, {"A", "B", "Cancel"}, 1002},
      {"escape without Cancel does nothing", {{{"key", "escape"}}, {{"click", "B"}}}, {"A", "B"}, 1001},
      {"alerts have no close box", {{{"close", true}}, {{"click", "A"}}}, {"A", "B"}, 1000},
      {"unknown button is skipped", {{{"click", "Nope"}}, {{"key", "return"}}}, {"A"}, 1000},
      {"exhausted answers Cancel", {}, {"A", "Cancel", "C"}, 1001},
      {"exhausted without Cancel answers last", {}, {"A", "B"}, 1001},
      {"no buttons means OK", {{{"click", "OK"}}}, {}, 1000},
  };
  // Each case gets its own backend; StepsLeft of zero shows every step was used, including the
  // ones that did not fit and were skipped.
  for (const Case& c : cases) {
    auto b = Backend(c.steps);
    AlertSpec alert;
    alert.message = "m";
    alert.buttons = c.buttons;
    EXPECT_EQ(b->RunAlert(alert), c.want) << c.name;
    EXPECT_EQ(b->StepsLeft(), 0u) << c.name;
  }
}

TEST(ScriptedAlert, FieldsAndPopUpAreFilledAndRecorded) {
  auto acc = std::make_shared<AccessoryView>();
  acc->size = {320, 90};
  acc->Add({ControlKind::kTextField, {0, 60, 320, 24}, "Name", "", {}, -1});
  acc->Add({ControlKind::kSecureTextField, {0, 30, 320, 24}, "Code", "", {}, -1});
  acc->Add({ControlKind::kPopUp, {0, 0, 320, 28}, "", "", {"One", "Two"}, 0});
  // "Ann" goes to field 0 by position and "s3cret" to the field whose placeholder is "Code";
  // "Three" names no item and becomes a step error, after which "Go" still answers.
  auto b = Backend({{{"type", "Ann"}, {"field", 0}},
                    {{"type", "s3cret"}, {"field", "Code"}},
                    {{"select", "Two"}},
                    {{"select", "Three"}},
                    {{"click", "Go"}}});
  AlertSpec alert{"m", "i", {"Go", "Cancel"}, acc, AlertStyle::kWarning};
  EXPECT_EQ(b->RunAlert(alert), 1000);
  EXPECT_EQ(acc->controls[0].text, "Ann");
  EXPECT_EQ(acc->controls[1].text, "s3cret");
  EXPECT_EQ(acc->SelectedTitle(2), "Two");
  auto t = b->Transcript();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.front()["event"], "alert");
  EXPECT_EQ(t.front()["buttons"][0]["title"], "Go");
  EXPECT_EQ(t.front()["buttons"][1]["key"], "\x1b");
  // The fitting type and select steps add no line of their own, so the first error follows the
  // alert line directly.
  EXPECT_EQ(t[1]["event"], "step_error");  // "Three" is not an item
  const json& answer = t.back();
  EXPECT_EQ(answer["event"], "answer");
  EXPECT_EQ(answer["code"], 1000);
  // The secure entry never reaches the transcript.
  EXPECT_EQ(answer.dump().find("s3cret"), std::string::npos);
  // Only the length of the secure entry is kept: "s3cret" gives 6.
  EXPECT_EQ(answer["accessory"]["controls"][1]["text_length"], 6);
}

TEST(ScriptedAlert, PopUpItemsOfOneTitleAreChosenByPosition) {
  auto acc = std::make_shared<AccessoryView>();
  acc->size = {320, 28};
  acc->Add({ControlKind::kPopUp, {0, 0, 320, 28}, "", "", {"Same", "Same", "Same"}, 0});
  // Positions count from zero, so with three items 1 picks the middle one and both 3 and -1 are
  // rejected.
  auto b = Backend({{{"select", 1}}, {{"select", 3}}, {{"select", -1}}, {{"click", "Go"}}});
  AlertSpec alert{"m", "i", {"Go", "Cancel"}, acc, AlertStyle::kWarning};
  EXPECT_EQ(b->RunAlert(alert), 1000);
  EXPECT_EQ(acc->controls[0].selected, 1);
  size_t errors = 0;
  for (const json& line : b->Transcript()) errors += line["event"] == "step_error";
  EXPECT_EQ(errors, 2u);  // no item 3, nor -1
}

TEST(ScriptedAlert, ADisabledPopUpKeepsItsChoice) {
  auto acc = std::make_shared<AccessoryView>();
  acc->size = {300, 26};
  Control popup{ControlKind::kPopUp, {0, 0, 300, 26}, "", "", {"One", "Two"}, 1};
  popup.enabled = false;
  acc->Add(popup);
  auto b = Backend({{{"select", "One"}}, {{"click", "Go"}}});
  AlertSpec alert{"m", "i", {"Go", "Cancel"}, acc, AlertStyle::kWarning};
  EXPECT_EQ(b->RunAlert(alert), 1000);
  EXPECT_EQ(acc->controls[0].selected, 1);
  auto t = b->Transcript();
  // Exactly the alert line, one step error for the refused select, and the answer.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["accessory"]["controls"][0]["enabled"], false);
  EXPECT_EQ(t[1]["event"], "step_error");
  EXPECT_EQ(t[1]["error"], "the pop-up is disabled");
}

TEST(ScriptedPanel, KeysCloseBoxAndTranscriptFile) {
  std::string path = testing::TempDir() + "/panel-transcript.jsonl";
  std::remove(path.c_str());
  // Three steps for four RunModal calls, so the last session runs out of steps.
  auto b = Backend({{{"key", "return"}}, {{"key", "escape"}}, {{"close", true}}}, path);
  auto panel = b->CreatePanel();
  panel->Update(TwoButtonPanel());
  EXPECT_EQ(panel->RunModal(), 1000);
  EXPECT_EQ(panel->RunModal(), 1001);
  EXPECT_EQ(panel->RunModal(), 1001);
  EXPECT_EQ(panel->RunModal(), 1001);  // exhausted: the close box
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  size_t lines = 0;
  std::string first;
  for (size_t pos = 0, nl; (nl = text->find('\n', pos)) != std::string::npos; pos = nl + 1) {
    if (lines++ == 0) first = text->substr(pos, nl - pos);
  }
  // Each in-memory line is also written to the file, one per newline.
  EXPECT_EQ(lines, b->Transcript().size());
  json j = json::parse(first);
  EXPECT_EQ(j["event"], "panel");
  EXPECT_EQ(j["layout"]["content"], json::array({340, 384}));
  EXPECT_EQ(j["layout"]["buttons"][1], json::array({24, 20, 292, 32}));
}

TEST(ScriptedPanel, SingleButtonIgnoresEscape) {
  auto b = Backend({{{"key", "escape"}}, {{"key", "return"}}});
  auto panel = b->CreatePanel();
  PanelState s = TwoButtonPanel();
  s.buttons.resize(1);
  s.layout = LayoutPanel(std::nullopt, {1000});
  panel->Update(s);
  EXPECT_EQ(panel->RunModal(), 1000);
  // The ignored escape is logged between the panel line and the answer; the return step then
  // answers 1000.
  EXPECT_EQ(b->Transcript()[1]["event"], "key_ignored");
}

TEST(ScriptedPanel, WaitForRunsPostedWorkFromOtherThreads) {
  // The worker posts its update 50 ms later; "done" reaches the panel's texts only if wait_for
  // runs that posted work on the main thread, otherwise the wait ends at its 10-second timeout and
  // the transcript checks fail.
  auto b = Backend({{{"wait_for", "done"}, {"timeout", 10}}, {{"click", "Cancel"}}});
  auto panel = b->CreatePanel();
  PanelState s = TwoButtonPanel();
  panel->Update(s);
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->Post([&] {
      EXPECT_TRUE(b->OnMainThread());
      s.informative = "check done";
      panel->Update(s);
    });
  });
  EXPECT_EQ(panel->RunModal(), 1001);
  worker.join();
  bool saw_update = false, waited = false;
  for (const json& line : b->Transcript()) {
    // saw_update is overwritten by each panel_update line, so it reflects the last one.
    if (line["event"] == "panel_update") saw_update = line["informative"] == "check done";
    if (line["event"] == "wait") waited = line["found"].get<bool>();
  }
  EXPECT_TRUE(saw_update);
  EXPECT_TRUE(waited);
}

TEST(ScriptedPanel, WaitForGivesUpAtItsTimeout) {
  auto b = Backend({{{"wait_for", "never"}, {"timeout", 0.1}}, {{"click", 1000}}});
  auto panel = b->CreatePanel();
  panel->Update(TwoButtonPanel());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(panel->RunModal(), 1000);
  // The 60-second bound only shows that the 0.1-second timeout ended the wait instead of it
  // hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(b->Transcript()[1]["found"], false);
}

TEST(ScriptedBackend, FolderPasteboardOpenAndProgress) {
  auto b = Backend({{{"folder", "/tmp/project"}}, {{"folder", nullptr}}, {{"open_url", false}}});
  EXPECT_EQ(b->ChooseFolder({"Choose", "Use", ""}), std::optional<std::string>("/tmp/project"));
  EXPECT_EQ(b->ChooseFolder({"Choose", "Use", ""}), std::nullopt);
  // The open_url step is next in the queue, so no folder step fits: the call returns nullopt,
  // records its folder line and a step_error, and leaves that step for the first OpenURL below.
  EXPECT_EQ(b->ChooseFolder({"Choose", "Use", ""}), std::nullopt);  // no step left
  b->SetPasteboard("code");
  EXPECT_EQ(b->Pasteboard(), "code");
  // The answer comes later, on the main thread's next turn.
  std::vector<bool> answers;
  b->OpenURL("https://example.test/x", [&](bool opened) { answers.push_back(opened); });
  b->OpenURL("https://example.test/y", [&](bool opened) { answers.push_back(opened); });
  EXPECT_TRUE(answers.empty());
  b->Spin(std::chrono::milliseconds(1));
  // The open_url step answers the first address false; the second finds no step and is taken.
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  {
    // Leaving this scope destroys the window, which records progress_close.
    auto p = b->ShowProgress({"Working", "Step 1"});
    p->SetText("Step 2");
  }
  std::vector<std::string> events;
  // Reading the pasteboard records nothing; only the setter adds a line.
  for (const json& line : b->Transcript()) events.push_back(line["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"folder", "folder", "folder", "step_error", "pasteboard", "open_url",
                                              "open_url", "progress_open", "progress_text", "progress_close"}));
}

TEST(ScriptedBackend, FromFilesRejectsNonArrays) {
  std::string path = testing::TempDir() + "/bad-script.json";
  {
    std::ofstream(path) << "{\"click\": 1}";
  }
  // Each temporary ofstream is flushed and closed at the end of its statement, before FromFiles
  // reads the file; a lone object is refused.
  EXPECT_FALSE(ScriptedBackend::FromFiles(path, "").ok());
  {
    std::ofstream(path) << "[{\"click\": 1}]";
  }
  auto b = ScriptedBackend::FromFiles(path, "");
  ASSERT_TRUE(b.ok());
  // A one-element array queues one step.
  EXPECT_EQ((*b)->StepsLeft(), 1u);
}

}  // namespace
}  // namespace window
