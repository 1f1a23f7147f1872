#pragma once
// A backend for tests: answers every dialog from a list of steps and writes
// what each dialog showed to a JSON-lines transcript. Like the Qt backend,
// it sets the process's locale from the environment when it is made.
//
// Steps (JSON objects, used in order):
//   {"click": "Title"} or {"click": 1002}   choose a button by title or code
//   {"key": "return"} / {"key": "escape"}    the keyboard equivalents
//   {"close": true}                          the close box (panels only)
//   {"type": "text", "field": 0|"Placeholder"}  text into a (secure) field
//   {"select": "Item title"}                 choose in the pop-up (the last
//                                            item of that title)
//   {"select": 2}                            choose the pop-up's item at that
//                                            position
//   {"wait_for": "text", "timeout": 30}      turn the run loop until the
//                                            dialog's texts hold "text"; with
//                                            "in": "panel", the texts of the
//                                            panel (the main window) instead,
//                                            from inside any dialog
//   {"folder": "/path"} or {"folder": null}  answer the folder chooser
//   {"open_url": false}                      the next web address finds no
//                                            browser (without this step every
//                                            address is taken)
//   {"open_file": false}                     the next file handed to the
//                                            desktop is not opened (without
//                                            this step every file is)
//   {"click": "Title", "in": "progress", "when": "text", "delay": 0.5}
//                                            press the button of an open
//                                            progress window while the run
//                                            loop turns, once its label holds
//                                            "when" (optional) and "delay"
//                                            seconds (optional) have passed
// A dialog reached when no step is left, or a step that does not fit the
// dialog, is recorded; a dialog with no steps left answers like its close
// box (panels) or its Cancel button, else its last button (alerts).
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/window/window.h"

namespace window {

class ScriptedBackend : public Backend, public std::enable_shared_from_this<ScriptedBackend> {
 public:
  // transcript_path may be empty (lines are then only kept in memory).
  ScriptedBackend(std::vector<nlohmann::json> steps, std::string transcript_path);
  // Reads the steps (a JSON array) from a file.
  static base::Result<std::shared_ptr<ScriptedBackend>> FromFiles(const std::string& script_path,
                                                                   const std::string& transcript_path);

  std::vector<nlohmann::json> Transcript() const;
  size_t StepsLeft() const;

  std::unique_ptr<PanelWindow> CreatePanel() override;
  int RunAlert(const AlertSpec& alert) override;
  std::unique_ptr<ProgressWindow> ShowProgress(const ProgressSpec& spec) override;
  std::optional<std::string> ChooseFolder(const FolderRequest& request) override;
  void SetPasteboard(const std::string& text) override;
  std::string Pasteboard() override;
  void OpenURL(const std::string& url, std::function<void(bool opened)> done) override;
  bool OpenFile(const std::string& path) override;
  void Post(std::function<void()> fn) override;
  void Spin(std::chrono::milliseconds duration) override;
  bool OnMainThread() const override;

  // What one dialog offers to the steps.
  struct Dialog {
    std::string kind;  // "panel" or "alert"
    std::function<std::string()> texts;  // the dialog's current texts
    std::function<std::vector<PanelButton>()> buttons;
    AccessoryPtr accessory;
    std::optional<int> close_code;
    int exhausted_code = 1000;
  };
  // Answers a modal dialog from the steps (runs posted work meanwhile).
  int Answer(const Dialog& dialog);
  void Record(nlohmann::json line);
  void DrainPosted();
  // Panels report their current texts for "in": "panel" waits.
  void SetPanelTexts(std::function<std::string()> texts);
  // Progress windows report their label and their end.
  void SetProgressText(int id, const std::string& text);
  void ForgetProgress(int id);

 private:
  std::optional<nlohmann::json> NextStep();
  // Takes the next step when it is an object holding key.
  std::optional<nlohmann::json> NextStepWith(const std::string& key);
  // Answers a progress window's button from the next step, when it fits.
  void PressProgressButtons();

  std::thread::id main_thread_;
  mutable std::mutex mu_;  // guards the queue and the transcript
  std::deque<nlohmann::json> steps_;
  std::deque<std::function<void()>> posted_;
  std::vector<nlohmann::json> transcript_;
  std::string transcript_path_;
  std::string pasteboard_;
  int next_progress_ = 1;
  std::function<std::string()> panel_texts_;  // main thread only
  struct OpenProgress {
    std::string text;
    std::optional<ProgressButton> button;
    std::optional<std::chrono::steady_clock::time_point> ready_since;
  };
  std::map<int, OpenProgress> open_progress_;  // main thread only
};

// JSON forms used in transcripts (also handy in test assertions).
nlohmann::json ToJson(const Rect& r);
nlohmann::json ToJson(const AccessoryView& a);
nlohmann::json ToJson(const PanelState& s);

}  // namespace window
