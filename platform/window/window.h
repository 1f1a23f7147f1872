#pragma once
// The window layer: every dialog, window and run-loop wait of the setup app
// goes through this interface. Backends: Qt Widgets (qt_backend.h) and, for
// tests, a scripted backend (scripted_backend.h).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/layout.h"

namespace window {

// ---- Accessory views: a fixed-size box of simple controls. A backend reads
// the controls when its dialog opens and writes the owner's entries back
// (texts, pop-up selection) when the dialog ends.
enum class ControlKind { kTextField, kSecureTextField, kPopUp, kLabel };

struct Control {
  ControlKind kind = ControlKind::kTextField;
  Rect frame;                      // inside the accessory view, bottom-left origin
  std::string placeholder;         // text fields
  std::string text;                // text fields and labels
  std::vector<std::string> items;  // pop-up titles
  int selected = -1;               // pop-up selection, -1 for none
  bool enabled = true;             // a disabled control shows a choice already made
};

struct AccessoryView {
  Size size;
  std::vector<Control> controls;

  // Adds a control and returns its index.
  size_t Add(Control c);
  // The pop-up's selected title, or "" when nothing is selected.
  std::string SelectedTitle(size_t index) const;
};
using AccessoryPtr = std::shared_ptr<AccessoryView>;

// ---- The setup panel's window. The panel (its texts, buttons and codes)
// lives in the app; a backend only shows what it is given.
struct PanelButton {
  std::string title;
  int tag = 0;
  std::string key_equivalent;  // "\r", "\x1b" or ""
};

struct PanelState {
  std::string window_title;
  std::string message;      // bold title
  std::string informative;  // details
  AccessoryPtr accessory;
  std::vector<PanelButton> buttons;  // in the order added
  PanelLayout layout;
  int close_code = 1001;    // what the close box answers
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // Places everything as given; takes effect at once, also while modal.
  virtual void Update(const PanelState& state) = 0;
  // Shows the window centred, runs an application-modal session and hides
  // the window again; returns the code that ended the session.
  virtual int RunModal() = 0;
};

// ---- Alerts: buttons answer 1000, 1001, 1002... in the order added.
enum class AlertStyle { kInformational, kWarning, kCritical };

struct AlertSpec {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // at least one; "OK" when empty
  AccessoryPtr accessory;
  AlertStyle style = AlertStyle::kWarning;
};

// ---- Small non-modal windows that stay drawn while the run loop turns: a
// title bar without a close box, one wrapping label and at most one push
// button, whose action runs on the main thread while the run loop turns.
struct ProgressButton {
  std::string title;
  Rect frame;  // bottom-left origin
  std::function<void()> action;
};

struct ProgressSpec {
  std::string title;
  std::string text;
  Size content{360, 100};
  Rect label{25, 40, 320, 25};  // bottom-left origin
  std::optional<ProgressButton> button;
};

class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void Close() = 0;
};

struct FolderRequest {
  std::string message;
  std::string prompt;     // the confirm button's title
  std::string directory;  // where the chooser starts; "" for the default
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::unique_ptr<PanelWindow> CreatePanel() = 0;
  // Runs a modal alert and returns 1000 + the index of the chosen button.
  virtual int RunAlert(const AlertSpec& alert) = 0;
  // Shows a progress window centred and in front, until it is closed.
  virtual std::unique_ptr<ProgressWindow> ShowProgress(const ProgressSpec& spec) = 0;
  // The chosen folder's path, or nothing when cancelled.
  virtual std::optional<std::string> ChooseFolder(const FolderRequest& request) = 0;

  virtual void SetPasteboard(const std::string& text) = 0;
  virtual std::string Pasteboard() = 0;
  // Hands a web address to the default browser and returns at once; done
  // (when given) runs later on the main thread with whether a browser took
  // it.
  virtual void OpenURL(const std::string& url, std::function<void(bool opened)> done) = 0;
  // Hands a file to the desktop; true when it was accepted.
  virtual bool OpenFile(const std::string& path) = 0;

  // Queues fn to run on the main thread the next time its run loop turns
  // (also inside modal sessions). Safe from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs the main run loop for about this long. Main thread only.
  virtual void Spin(std::chrono::milliseconds duration) = 0;
  virtual bool OnMainThread() const = 0;
};

// The backend of the windowed app. Helper modes never install one.
void Install(std::shared_ptr<Backend> backend);
Backend* Current();

// One wait slice: on the main thread of an installed backend the run loop
// turns for `slice`; anywhere else the caller sleeps.
void WaitSlice(std::chrono::milliseconds slice = std::chrono::milliseconds(50));
// Waits in slices until done() or the deadline; returns done()'s last value.
bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds slice = std::chrono::milliseconds(50));

}  // namespace window
