/*
 * Wraps a backend panel window, keeping the texts and button list and building a full PanelState
 * from them each time the panel is laid out or run.
 */
#include "setup-app/panel.h"

namespace setupapp {

namespace {
constexpr int kFirstTag = 1000;
constexpr int kCloseTag = 1001;
}  // namespace

HostSetupPanel::HostSetupPanel(window::Backend& backend) : window_(backend.CreatePanel()) {}

int HostSetupPanel::addButton(const std::string& title) {
  const int tag = kFirstTag + static_cast<int>(buttons_.size());
  buttons_.push_back({title, tag});
  return tag;
}

window::PanelState HostSetupPanel::state() const {
  window::PanelState s;
  s.window_title = "Olvenray Device Agent";
  s.message = messageText;
  s.informative = informativeText;
  s.accessory = accessoryView;
  s.close_code = kCloseTag;
  std::vector<int> tags;
  for (const Button& b : buttons_) {
    std::string key;
    // Return triggers the first button and Escape the second, whose tag 1001 is also the close
    // box's code.
    if (b.tag == kFirstTag) key = "\r";
    if (b.tag == kCloseTag) key = "\x1b";
    s.buttons.push_back({b.title, b.tag, key});
    tags.push_back(b.tag);
  }
  std::optional<window::Size> acc;
  if (accessoryView) acc = accessoryView->size;
  s.layout = window::LayoutPanel(acc, tags);
  return s;
}

void HostSetupPanel::layout() { window_->Update(state()); }

int HostSetupPanel::runModal() {
  // Laying out first makes changes made while the panel was off screen take effect.
  layout();
  return window_->RunModal();
}

}  // namespace setupapp
