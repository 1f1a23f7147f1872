/*
 * Builds the host flows' alert dialogs. hostPopUp makes a one-control accessory whose pop-up the
 * caller reads back after the alert; runHostAlert packs the texts, buttons and accessory into an
 * AlertSpec and returns the backend's button code.
 */
#include "setup-app/hosts/host_alerts.h"

#include <memory>

namespace setupapp {

window::AccessoryPtr hostPopUp(double width, double height, std::vector<std::string> items) {
  auto view = std::make_shared<window::AccessoryView>();
  view->size = {width, height};
  window::Control c;
  c.kind = window::ControlKind::kPopUp;
  c.frame = {0, 0, width, height};
  c.items = std::move(items);
  // An empty list has no selection (-1), which callers treat as out of range.
  c.selected = c.items.empty() ? -1 : 0;
  view->Add(std::move(c));
  return view;
}

int runHostAlert(window::Backend& backend, std::string message, std::string informative,
                 std::vector<std::string> buttons, window::AccessoryPtr accessory) {
  window::AlertSpec alert;
  alert.message = std::move(message);
  alert.informative = std::move(informative);
  alert.buttons = std::move(buttons);
  alert.accessory = std::move(accessory);
  return backend.RunAlert(alert);
}

}  // namespace setupapp
