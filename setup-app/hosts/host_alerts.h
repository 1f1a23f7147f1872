#pragma once
// The host flows' dialogs: modal alerts whose buttons answer 1000, 1001 and
// 1002 in the order given, some with one pop-up list as their accessory.
#include <string>
#include <vector>

#include "platform/window/window.h"

namespace setupapp {

// A pop-up list filling an accessory of that size, its first item chosen.
window::AccessoryPtr hostPopUp(double width, double height, std::vector<std::string> items);
int runHostAlert(window::Backend& backend, std::string message, std::string informative,
                 std::vector<std::string> buttons, window::AccessoryPtr accessory = nullptr);

}  // namespace setupapp
