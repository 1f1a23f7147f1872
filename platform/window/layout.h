#pragma once
// The setup panel's fixed layout, in points with the origin at the bottom
// left of the window's content view. Pure arithmetic shared by every backend.
#include <optional>
#include <vector>

namespace window {

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct PanelLayout {
  Size content;                   // the window's content size
  Rect icon, title, scroll;
  std::optional<Rect> accessory;  // only with an accessory view
  std::vector<Rect> buttons;      // one per button, in the order added
  std::vector<int> display_order; // indexes into the added order, top first
};

// Lays out a panel with an optional accessory view of the given size and
// buttons with these tags (in the order added). The tag-1001 buttons go last.
PanelLayout LayoutPanel(std::optional<Size> accessory, const std::vector<int>& tags);

// The details view's size inside its scroll view: as wide as the scroll
// view's content, and tall enough for its text plus a margin, but never
// shorter than the visible area.
Size DetailsSize(Size scroll_content, double used_text_height);

}  // namespace window
