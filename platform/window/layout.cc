/*
 * Computes the setup panel's frames with the origin at the bottom left. The header pieces hang at
 * fixed distances below the top, and the accessory sits under the scroll view. The buttons stack
 * upward from 20 points, with the tag-1001 buttons at the bottom.
 */
#include "platform/window/layout.h"

#include <algorithm>

namespace window {

namespace {
constexpr double kBaseWidth = 340;
constexpr double kMargin = 24;
constexpr double kButtonStep = 36;
constexpr double kButtonHeight = 32;
constexpr double kCloseTag = 1001;
}  // namespace

PanelLayout LayoutPanel(std::optional<Size> accessory, const std::vector<int>& tags) {
  PanelLayout l;
  const double a_h = accessory ? accessory->height : 0;
  // The panel is at least 340 wide, and is widened to fit an accessory plus both margins.
  const double w = accessory ? std::max(accessory->width + 2 * kMargin, kBaseWidth) : kBaseWidth;
  const double n = static_cast<double>(tags.size());
  const double h = a_h + 248 + kButtonStep * n + 64;
  l.content = {w, h};
  l.icon = {(w - 64) / 2, h - 84, 64, 64};
  l.title = {kMargin, h - 130, w - 2 * kMargin, 38};
  l.scroll = {kMargin, h - 276, w - 2 * kMargin, 140};
  if (accessory) {
    l.accessory = Rect{(w - accessory->width) / 2, h - 284 - a_h, accessory->width, accessory->height};
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] != kCloseTag) l.display_order.push_back(static_cast<int>(i));
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == kCloseTag) l.display_order.push_back(static_cast<int>(i));
  }
  l.buttons.resize(tags.size());
  for (size_t pos = 0; pos < l.display_order.size(); ++pos) {
    // Example: with no accessory and tags {1, 1001, 2}, the width is 340 and the height 248+108+64
    // = 420. The order is {0, 2, 1}, so the buttons get y = 92 for the first, 56 for the third and
    // 20 for the 1001 button.
    const double y = (n - 1 - static_cast<double>(pos)) * kButtonStep + 20;
    l.buttons[l.display_order[pos]] = {kMargin, y, w - 2 * kMargin, kButtonHeight};
  }
  return l;
}

Size DetailsSize(Size scroll_content, double used_text_height) {
  return {scroll_content.width, std::max(scroll_content.height, used_text_height + 16)};
}

}  // namespace window
