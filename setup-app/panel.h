#pragma once
// HostSetupPanel: the main window. An alert-like modal window whose buttons
// answer 1000 + the number of buttons added before them, with the close box
// answering 1001; it lays itself out again when its texts or buttons change.
#include <memory>
#include <string>
#include <vector>

#include "platform/window/window.h"

namespace setupapp {

class HostSetupPanel {
 public:
  explicit HostSetupPanel(window::Backend& backend);

  std::string messageText;
  std::string informativeText;
  window::AccessoryPtr accessoryView;

  struct Button {
    std::string title;
    int tag = 0;
  };
  const std::vector<Button>& buttons() const { return buttons_; }

  // Appends a button and returns its tag.
  int addButton(const std::string& title);
  // Sizes and places everything; call again after changing texts or
  // buttons while the panel is on screen.
  void layout();
  // Lays out, shows the window modally and returns the code that ended the
  // session. The same panel may be run again and again.
  int runModal();

  // What the window is given at each layout.
  window::PanelState state() const;

 private:
  std::unique_ptr<window::PanelWindow> window_;
  std::vector<Button> buttons_;
};

}  // namespace setupapp
