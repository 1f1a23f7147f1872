/*
 * Pins LayoutPanel's geometry and DetailsSize's growth to exact numbers, so any change to margins
 * or spacing shows up here first. All the figures fit one rule: a 340-wide base that is 312 tall
 * with no buttons, 36 more for each button, and an accessory that adds its own height and widens
 * the window to its width plus 48.
 */
#include "platform/window/layout.h"

#include <gtest/gtest.h>

namespace window {
namespace {

TEST(LayoutPanel, TwoButtonsWithoutAccessory) {
  PanelLayout l = LayoutPanel(std::nullopt, {1000, 1001});
  EXPECT_EQ(l.content, (Size{340, 384}));
  EXPECT_EQ(l.icon, (Rect{138, 300, 64, 64}));
  EXPECT_EQ(l.title, (Rect{24, 254, 292, 38}));
  EXPECT_EQ(l.scroll, (Rect{24, 108, 292, 140}));
  EXPECT_FALSE(l.accessory.has_value());
  ASSERT_EQ(l.buttons.size(), 2u);
  EXPECT_EQ(l.buttons[0], (Rect{24, 56, 292, 32}));
  EXPECT_EQ(l.buttons[1], (Rect{24, 20, 292, 32}));
}

TEST(LayoutPanel, AccessoryAndThreeButtons) {
  PanelLayout l = LayoutPanel(Size{360, 90}, {1000, 1001, 1002});
  // 408 is 360 plus 24 on either side; 510 is 312 + 90 + 3 × 36.
  EXPECT_EQ(l.content, (Size{408, 510}));
  ASSERT_TRUE(l.accessory.has_value());
  EXPECT_EQ(l.accessory->x, 24);
  EXPECT_EQ(l.accessory->y, 136);
  EXPECT_EQ(l.accessory->width, 360);
  EXPECT_EQ(l.accessory->height, 90);
  // Display order: 1000, 1002, then the tag-1001 button at the bottom.
  EXPECT_EQ(l.display_order, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(l.buttons[0].y, 92);
  EXPECT_EQ(l.buttons[2].y, 56);
  EXPECT_EQ(l.buttons[1].y, 20);
  for (const Rect& b : l.buttons) EXPECT_EQ(b.width, 360);
}

TEST(LayoutPanel, NarrowAccessoryKeepsBaseWidthAndIsCentred) {
  PanelLayout l = LayoutPanel(Size{200, 40}, {1000});
  EXPECT_EQ(l.content.width, 340);
  // One button and a 40-tall accessory: 40 + 248 + 36 + 64 = 388, the same as 312 + 40 + 36.
  EXPECT_EQ(l.content.height, 40 + 248 + 36 + 64);
  // The window stays 340 wide, so the 200-wide accessory sits at (340 − 200) / 2 = 70.
  EXPECT_EQ(l.accessory->x, 70);
  EXPECT_EQ(l.accessory->y, l.content.height - 284 - 40);
}

TEST(LayoutPanel, CloseTagButtonStaysLastAndEachButtonGrowsTheWindow) {
  std::vector<int> tags = {1000, 1001};
  double last_height = LayoutPanel(std::nullopt, tags).content.height;
  for (int tag = 1002; tag <= 1005; ++tag) {
    tags.push_back(tag);
    PanelLayout l = LayoutPanel(std::nullopt, tags);
    EXPECT_EQ(l.content.height, last_height + 36);
    last_height = l.content.height;
    EXPECT_EQ(l.display_order.back(), 1);
    EXPECT_EQ(l.buttons[1].y, 20);
    EXPECT_EQ(l.buttons[0].y, (tags.size() - 1) * 36 + 20);  // first on top
  }
}

TEST(LayoutPanel, NoButtons) {
  PanelLayout l = LayoutPanel(std::nullopt, {});
  EXPECT_EQ(l.content, (Size{340, 312}));
  EXPECT_TRUE(l.buttons.empty());
}

TEST(DetailsSize, ShortTextFillsLongTextScrolls) {
  // Text up to 124 tall keeps the 140 box; beyond that the height is the text's plus 16, so 125
  // gives 141 and 400 gives 416.
  EXPECT_EQ(DetailsSize({292, 140}, 40), (Size{292, 140}));
  EXPECT_EQ(DetailsSize({292, 140}, 124), (Size{292, 140}));
  EXPECT_EQ(DetailsSize({292, 140}, 125), (Size{292, 141}));
  EXPECT_EQ(DetailsSize({292, 140}, 400), (Size{292, 416}));
}

}  // namespace
}  // namespace window
