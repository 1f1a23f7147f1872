/*
 * Plays the window layer from a JSON script instead of real windows: each dialog, folder request,
 * URL or file open takes steps from a front-popped queue and answers from them. Every event is
 * recorded as a JSON object in an in-memory transcript and, when a path is given, appended to a
 * file as one line. Answer is the shared modal loop for alerts and panels: it drains posted work,
 * then consumes steps that type, select, wait or press keys until one yields a button tag or the
 * script runs out. Posted functions run only when a dialog loop, a folder request or Spin drains
 * them, and Spin also presses progress-window buttons when the front step targets them. mu_ guards
 * the step queue, transcript, posted queue, pasteboard and the progress counter.
 */
#include "platform/window/scripted_backend.h"

#include <clocale>
#include <fstream>

#include "base/files.h"

namespace window {

using nlohmann::json;

// A rectangle becomes the array [x, y, width, height].
json ToJson(const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }

namespace {

// Short kind names used in transcripts; "?" is returned for a value outside the four listed kinds.
const char* KindName(ControlKind k) {
  switch (k) {
    case ControlKind::kTextField: return "text";
    case ControlKind::kSecureTextField: return "secure";
    case ControlKind::kPopUp: return "popup";
    case ControlKind::kLabel: return "label";
  }
  return "?";
}

// Only the two text-entry kinds count as fields; "type" steps number fields in this order, and
// only fields record a placeholder.
bool IsField(const Control& c) {
  return c.kind == ControlKind::kTextField || c.kind == ControlKind::kSecureTextField;
}

}  // namespace

// Each control keeps its kind and frame; pop-ups record their items and selected index, labels and
// plain fields their text, and secure fields only the text length.
json ToJson(const AccessoryView& a) {
  json controls = json::array();
  for (const Control& c : a.controls) {
    json j = {{"kind", KindName(c.kind)}, {"frame", ToJson(c.frame)}};
    if (IsField(c)) j["placeholder"] = c.placeholder;
    // Secure entries stay out of transcripts; their length is enough.
    if (c.kind == ControlKind::kSecureTextField) {
      j["text_length"] = c.text.size();
    } else if (c.kind != ControlKind::kPopUp) {
      j["text"] = c.text;
    } else {
      j["items"] = c.items;
      j["selected"] = c.selected;
    }
    // The "enabled" key appears only for disabled controls, so its absence means enabled.
    if (!c.enabled) j["enabled"] = false;
    controls.push_back(std::move(j));
  }
  return {{"size", json::array({a.size.width, a.size.height})}, {"controls", std::move(controls)}};
}

// Buttons and their frames are listed in layout.display_order, not in s.buttons order, so both
// arrays line up index by index; display_order {2, 0, 1} puts buttons[2] first. Each index must be
// valid in both s.buttons and s.layout.buttons, since none is checked.
json ToJson(const PanelState& s) {
  json buttons = json::array();
  json frames = json::array();
  for (int idx : s.layout.display_order) {
    const PanelButton& b = s.buttons[static_cast<size_t>(idx)];
    buttons.push_back({{"title", b.title}, {"tag", b.tag}, {"key", b.key_equivalent}});
    frames.push_back(ToJson(s.layout.buttons[static_cast<size_t>(idx)]));
  }
  // The layout's accessory is serialized apart from the state's accessory and becomes null when
  // absent.
  json layout = {{"content", json::array({s.layout.content.width, s.layout.content.height})},
                 {"icon", ToJson(s.layout.icon)},
                 {"title", ToJson(s.layout.title)},
                 {"scroll", ToJson(s.layout.scroll)},
                 {"accessory", s.layout.accessory ? ToJson(*s.layout.accessory) : json(nullptr)},
                 {"buttons", std::move(frames)}};
  return {{"window_title", s.window_title},
          {"message", s.message},
          {"informative", s.informative},
          {"buttons", std::move(buttons)},
          {"accessory", s.accessory ? ToJson(*s.accessory) : json(nullptr)},
          {"layout", std::move(layout)}};
}

// The constructing thread is remembered as the main thread for OnMainThread.
ScriptedBackend::ScriptedBackend(std::vector<json> steps, std::string transcript_path)
    : main_thread_(std::this_thread::get_id()),
      steps_(steps.begin(), steps.end()),
      transcript_path_(std::move(transcript_path)) {
  // Qt's application object sets the process's locale from the environment;
  // a scripted run meets the owner's locale as a real one does.
  std::setlocale(LC_ALL, "");
}

// The read passes a limit of 1 << 20 bytes. Parsing without exceptions yields a discarded value on
// malformed JSON, which is not an array, so bad syntax and a non-array top level produce the same
// error; read failures pass through unchanged.
base::Result<std::shared_ptr<ScriptedBackend>> ScriptedBackend::FromFiles(const std::string& script_path,
                                                                          const std::string& transcript_path) {
  auto text = base::ReadFile(script_path, 1 << 20);
  if (!text.ok()) return text.error();
  json steps = json::parse(*text, nullptr, false);
  if (!steps.is_array()) return base::NewError("window script " + script_path + " is not a JSON array");
  std::vector<json> list(steps.begin(), steps.end());
  return std::make_shared<ScriptedBackend>(std::move(list), transcript_path);
}

// Returns a copy taken under the lock, so callers can inspect it while other threads keep
// recording.
std::vector<json> ScriptedBackend::Transcript() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_;
}

size_t ScriptedBackend::StepsLeft() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steps_.size();
}

// The file is reopened for each line, so every line is on disk once Record returns; invalid UTF-8
// is replaced rather than making dump throw.
void ScriptedBackend::Record(json line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!transcript_path_.empty()) {
    std::ofstream out(transcript_path_, std::ios::app | std::ios::binary);
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }
  transcript_.push_back(std::move(line));
}

// Pops the front step whatever it holds, including non-objects, which Answer then reports.
std::optional<json> ScriptedBackend::NextStep() {
  std::lock_guard<std::mutex> lock(mu_);
  if (steps_.empty()) return std::nullopt;
  json s = std::move(steps_.front());
  steps_.pop_front();
  return s;
}

// Pops only when the front step is an object with this key; otherwise the step stays for whatever
// comes next to consume. Folder requests, URL opens and file opens use this.
std::optional<json> ScriptedBackend::NextStepWith(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (steps_.empty() || !steps_.front().is_object() || !steps_.front().contains(key)) return std::nullopt;
  json s = std::move(steps_.front());
  steps_.pop_front();
  return s;
}

// Takes one function at a time and runs it outside the lock, so a posted function can Post again
// (run in the same drain) or call back into the backend without deadlocking. Returns only once the
// queue is empty.
void ScriptedBackend::DrainPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

// Loops over steps until one yields a button tag; type, select, wait_for, ignored keys and bad
// steps all fall through to the next step. With no steps left it records script_exhausted and
// returns d.exhausted_code.
int ScriptedBackend::Answer(const Dialog& d) {
  // The first button in d.buttons() order that matches wins, and buttons() is re-read per search,
  // so buttons changed by posted work are matched as they are now.
  auto find_button = [&](const std::function<bool(const PanelButton&)>& pred) -> std::optional<int> {
    for (const PanelButton& b : d.buttons()) {
      if (pred(b)) return b.tag;
    }
    return std::nullopt;
  };
  auto step_error = [&](const json& step, const std::string& why) {
    Record({{"event", "step_error"}, {"dialog", d.kind}, {"step", step}, {"error", why}});
  };
  for (;;) {
    // Draining before each step lets posted work, such as panel updates, run between steps as it
    // would in a real modal loop.
    DrainPosted();
    std::optional<json> next = NextStep();
    if (!next) {
      Record({{"event", "script_exhausted"}, {"dialog", d.kind}, {"answer", d.exhausted_code}});
      return d.exhausted_code;
    }
    const json& step = *next;
    if (!step.is_object()) {
      step_error(step, "not an object");
      continue;
    }
    if (step.contains("click")) {
      const json& c = step["click"];
      std::optional<int> tag;
      // A click names a button by integer tag or by title; any other value finds no button and is
      // reported.
      if (c.is_number_integer()) {
        int code = c.get<int>();
        tag = find_button([&](const PanelButton& b) { return b.tag == code; });
      } else if (c.is_string()) {
        std::string title = c.get<std::string>();
        tag = find_button([&](const PanelButton& b) { return b.title == title; });
      }
      if (tag) return *tag;
      step_error(step, "no such button");
    } else if (step.contains("key")) {
      std::string key = step["key"].is_string() ? step["key"].get<std::string>() : "";
      // Only "return" and "escape" map to the key equivalents "\r" and "\x1b"; any other key, or a
      // non-string, leaves eq empty and is recorded as ignored.
      std::string eq = key == "return" ? "\r" : key == "escape" ? "\x1b" : "";
      std::optional<int> tag;
      if (!eq.empty()) tag = find_button([&](const PanelButton& b) { return b.key_equivalent == eq; });
      if (tag) return *tag;
      // A key without a button to answer it does nothing, as on screen.
      Record({{"event", "key_ignored"}, {"dialog", d.kind}, {"key", key}});
    } else if (step.contains("close")) {
      if (d.close_code) return *d.close_code;
      step_error(step, "no close box");
    } else if (step.contains("type")) {
      if (!d.accessory) {
        step_error(step, "no accessory view");
        continue;
      }
      // "field" defaults to 0, the first field. The index counts only text and secure fields, so
      // with controls [label, text, popup, secure], field 1 is the secure field; a string instead
      // matches a placeholder.
      const json& field = step.contains("field") ? step["field"] : json(0);
      Control* target = nullptr;
      int index = 0;
      for (Control& c : d.accessory->controls) {
        if (!IsField(c)) continue;
        if ((field.is_number_integer() && field.get<int>() == index) ||
            (field.is_string() && field.get<std::string>() == c.placeholder)) {
          target = &c;
          break;
        }
        ++index;
      }
      if (target == nullptr || !step["type"].is_string()) {
        step_error(step, "no such field");
        continue;
      }
      target->text = step["type"].get<std::string>();
    } else if (step.contains("select")) {
      // Only the first pop-up in the accessory is addressed.
      Control* popup = nullptr;
      if (d.accessory) {
        for (Control& c : d.accessory->controls) {
          if (c.kind == ControlKind::kPopUp) {
            popup = &c;
            break;
          }
        }
      }
      int found = -1;
      if (popup != nullptr && step["select"].is_string()) {
        // The loop does not stop at a match, so the last equal title wins: items {"A", "B", "A"}
        // with "A" select 2. The integer form reaches earlier duplicates.
        for (size_t i = 0; i < popup->items.size(); ++i) {
          if (popup->items[i] == step["select"].get<std::string>()) found = static_cast<int>(i);
        }
      } else if (popup != nullptr && step["select"].is_number_integer()) {
        // By position, for lists whose titles repeat.
        const int at = step["select"].get<int>();
        if (at >= 0 && static_cast<size_t>(at) < popup->items.size()) found = at;
      }
      if (found < 0) {
        step_error(step, "no such pop-up item");
        continue;
      }
      // The disabled check comes after the lookup, so a missing item is reported first.
      if (!popup->enabled) {
        step_error(step, "the pop-up is disabled");
        continue;
      }
      popup->selected = found;
    } else if (step.contains("wait_for")) {
      std::string needle = step["wait_for"].is_string() ? step["wait_for"].get<std::string>() : "";
      // The timeout defaults to 30 s and is turned into milliseconds, so 0.25 gives a 250 ms
      // deadline. With "in": "panel" the text comes from the panel registered through
      // SetPanelTexts, or is empty if none is; otherwise from this dialog. Each 5 ms poll drains
      // posted work so changed text is seen; an empty needle matches at once. Found or not, the
      // wait is only recorded and never answers the dialog.
      double seconds = step.value("timeout", 30.0);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
      const bool in_panel = step.value("in", "") == "panel";
      auto texts = [&]() -> std::string {
        if (!in_panel) return d.texts();
        return panel_texts_ ? panel_texts_() : std::string();
      };
      bool found = false;
      for (;;) {
        DrainPosted();
        if (texts().find(needle) != std::string::npos) {
          found = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Record({{"event", "wait"}, {"dialog", d.kind}, {"in", in_panel ? "panel" : d.kind}, {"text", needle},
              {"found", found}});
    } else {
      step_error(step, "step does not fit this dialog");
    }
  }
}

namespace {

// Holds the panel state and, while alive, registers its message and informative text with the
// backend for "in": "panel" waits. Update records changes only while RunModal is running, so setup
// before showing goes unlogged.
class ScriptedPanel : public PanelWindow {
 public:
  explicit ScriptedPanel(std::shared_ptr<ScriptedBackend> b) : backend_(std::move(b)) {
    backend_->SetPanelTexts([this] { return state_.message + "\n" + state_.informative; });
  }
  ~ScriptedPanel() override { backend_->SetPanelTexts(nullptr); }

  void Update(const PanelState& state) override {
    state_ = state;
    if (shown_) {
      json line = ToJson(state_);
      line["event"] = "panel_update";
      backend_->Record(std::move(line));
    }
  }

  int RunModal() override {
    shown_ = true;
    json line = ToJson(state_);
    line["event"] = "panel";
    backend_->Record(std::move(line));
    ScriptedBackend::Dialog d;
    d.kind = "panel";
    d.texts = [this] { return state_.message + "\n" + state_.informative; };
    d.buttons = [this] { return state_.buttons; };
    d.accessory = state_.accessory;
    d.close_code = state_.close_code;
    // Running out of script answers the panel with its close code.
    d.exhausted_code = state_.close_code;
    int code = backend_->Answer(d);
    shown_ = false;
    // The answer carries the accessory after typing and selection, so the transcript shows the
    // final field values.
    json answer = {{"event", "answer"}, {"dialog", "panel"}, {"code", code}};
    if (state_.accessory) answer["accessory"] = ToJson(*state_.accessory);
    backend_->Record(std::move(answer));
    return code;
  }

 private:
  std::shared_ptr<ScriptedBackend> backend_;
  PanelState state_;
  bool shown_ = false;
};

// Records text changes and mirrors them into the backend's open_progress_, so "when" conditions in
// PressProgressButtons see the current text. Close runs once, and the destructor calls it, so
// dropping the window unregisters it.
class ScriptedProgress : public ProgressWindow {
 public:
  ScriptedProgress(std::shared_ptr<ScriptedBackend> b, int id) : backend_(std::move(b)), id_(id) {}
  ~ScriptedProgress() override { Close(); }
  void SetText(const std::string& text) override {
    if (closed_) return;
    backend_->Record({{"event", "progress_text"}, {"id", id_}, {"text", text}});
    backend_->SetProgressText(id_, text);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    backend_->Record({{"event", "progress_close"}, {"id", id_}});
    backend_->ForgetProgress(id_);
  }

 private:
  std::shared_ptr<ScriptedBackend> backend_;
  int id_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<PanelWindow> ScriptedBackend::CreatePanel() {
  return std::make_unique<ScriptedPanel>(shared_from_this());
}

// Buttons get tags 1000, 1001, … in given order; the first gets Return, and any later one titled
// "Cancel" gets Escape; no buttons means a single "OK". {"Save", "Cancel", "Don't Save"} gives
// tags 1000 to 1002, Return on 1000, Escape on 1001.
int ScriptedBackend::RunAlert(const AlertSpec& alert) {
  std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  std::vector<PanelButton> buttons;
  for (size_t i = 0; i < titles.size(); ++i) {
    PanelButton b{titles[i], 1000 + static_cast<int>(i), ""};
    if (i == 0) b.key_equivalent = "\r";
    else if (titles[i] == "Cancel") b.key_equivalent = "\x1b";
    buttons.push_back(b);
  }
  json shown = json::array();
  for (const PanelButton& b : buttons) shown.push_back({{"title", b.title}, {"tag", b.tag}, {"key", b.key_equivalent}});
  Record({{"event", "alert"},
          {"message", alert.message},
          {"informative", alert.informative},
          {"buttons", shown},
          {"accessory", alert.accessory ? ToJson(*alert.accessory) : json(nullptr)}});
  Dialog d;
  d.kind = "alert";
  // These lambdas capture locals by reference, which holds because Answer returns before RunAlert
  // does.
  d.texts = [&] { return alert.message + "\n" + alert.informative; };
  d.buttons = [&] { return buttons; };
  d.accessory = alert.accessory;
  // With no script left the answer is the last "Cancel" button, else the last button: 1001 in the
  // example above, 1000 for a lone "OK".
  d.exhausted_code = buttons.back().tag;
  for (const PanelButton& b : buttons) {
    if (b.title == "Cancel") d.exhausted_code = b.tag;
  }
  int code = Answer(d);
  json answer = {{"event", "answer"}, {"dialog", "alert"}, {"code", code}};
  if (alert.accessory) answer["accessory"] = ToJson(*alert.accessory);
  Record(std::move(answer));
  return code;
}

// Each progress window gets the next counter value as its id; open_progress_ tracks its text,
// button and when a press first became possible.
std::unique_ptr<ProgressWindow> ScriptedBackend::ShowProgress(const ProgressSpec& spec) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_progress_++;
  }
  json shown = {{"event", "progress_open"},
                {"id", id},
                {"title", spec.title},
                {"text", spec.text},
                {"content", json::array({spec.content.width, spec.content.height})},
                {"label", ToJson(spec.label)}};
  if (spec.button) shown["button"] = {{"title", spec.button->title}, {"frame", ToJson(spec.button->frame)}};
  Record(std::move(shown));
  open_progress_[id] = OpenProgress{spec.text, spec.button, std::nullopt};
  return std::make_unique<ScriptedProgress>(shared_from_this(), id);
}

// The very next step must be a folder step; otherwise an error is recorded, nothing is consumed
// and the request returns nothing. A non-string folder value, such as null, means the user
// cancelled.
std::optional<std::string> ScriptedBackend::ChooseFolder(const FolderRequest& request) {
  DrainPosted();
  Record({{"event", "folder"}, {"message", request.message}, {"prompt", request.prompt},
          {"directory", request.directory}});
  std::optional<json> step = NextStepWith("folder");
  if (!step) {
    Record({{"event", "step_error"}, {"dialog", "folder"}, {"error", "next step is not a folder answer"}});
    return std::nullopt;
  }
  const json& f = (*step)["folder"];
  if (!f.is_string()) return std::nullopt;
  return f.get<std::string>();
}

// Record is called before locking because Record itself takes mu_.
void ScriptedBackend::SetPasteboard(const std::string& text) {
  Record({{"event", "pasteboard"}, {"text", text}});
  std::lock_guard<std::mutex> lock(mu_);
  pasteboard_ = text;
}

std::string ScriptedBackend::Pasteboard() {
  std::lock_guard<std::mutex> lock(mu_);
  return pasteboard_;
}

// Without a matching step the open counts as done; only an explicit false fails it. The callback
// is posted, not called, so it runs at the next drain, as an asynchronous completion would.
void ScriptedBackend::OpenURL(const std::string& url, std::function<void(bool opened)> done) {
  std::optional<json> step = NextStepWith("open_url");
  const bool opened = !step || (*step)["open_url"] != false;
  Record({{"event", "open_url"}, {"url", url}, {"opened", opened}});
  if (done) Post([done = std::move(done), opened] { done(opened); });
}

bool ScriptedBackend::OpenFile(const std::string& path) {
  std::optional<json> step = NextStepWith("open_file");
  const bool opened = !step || (*step)["open_file"] != false;
  Record({{"event", "open_file"}, {"path", path}, {"opened", opened}});
  return opened;
}

void ScriptedBackend::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  posted_.push_back(std::move(fn));
}

void ScriptedBackend::SetProgressText(int id, const std::string& text) {
  auto it = open_progress_.find(id);
  if (it != open_progress_.end()) it->second.text = text;
}

void ScriptedBackend::ForgetProgress(int id) { open_progress_.erase(id); }

// Peeks at the front step without popping it and acts only on {"in": "progress", "click": title}.
// A window matches when its button has that title and its text contains "when", where a missing
// "when" matches any text.
void ScriptedBackend::PressProgressButtons() {
  json step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (steps_.empty()) return;
    step = steps_.front();
  }
  if (!step.is_object() || step.value("in", "") != "progress" || !step.contains("click") ||
      !step["click"].is_string()) {
    return;
  }
  const std::string title = step["click"].get<std::string>();
  const std::string when = step.contains("when") && step["when"].is_string() ? step["when"].get<std::string>() : "";
  for (auto& [id, p] : open_progress_) {
    if (!p.button || p.button->title != title || p.text.find(when) == std::string::npos) continue;
    // The press waits "delay" seconds from the moment it could first happen.
    const auto now = std::chrono::steady_clock::now();
    // ready_since is set the first time the window matches, so "delay": 0.5 presses on the first
    // pass at least 500 ms later.
    if (!p.ready_since) p.ready_since = now;
    const auto delay = std::chrono::milliseconds(static_cast<long>(step.value("delay", 0.0) * 1000));
    // Returning here means the first matching window waits out its delay and no other window is
    // tried.
    if (now < *p.ready_since + delay) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      steps_.pop_front();
    }
    Record({{"event", "progress_click"}, {"id", id}, {"title", title}});
    auto action = p.button->action;  // may close the window, and so erase p
    if (action) action();
    // Returning straight after the action keeps the loop off a map the action may have changed.
    return;
  }
}

// Drains posted work and checks progress buttons about every 5 ms until the duration passes, at
// least once even for zero; the final drain catches work posted during the last sleep.
void ScriptedBackend::Spin(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  do {
    DrainPosted();
    PressProgressButtons();
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
  } while (std::chrono::steady_clock::now() < end);
  DrainPosted();
}

// Set by ScriptedPanel's constructor and cleared by its destructor.
void ScriptedBackend::SetPanelTexts(std::function<std::string()> texts) { panel_texts_ = std::move(texts); }

// True only on the thread that constructed the backend.
bool ScriptedBackend::OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

}  // namespace window
