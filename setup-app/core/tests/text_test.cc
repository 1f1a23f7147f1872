#include "setup-app/core/text.h"

#include <gtest/gtest.h>

namespace setupapp {
namespace {

TEST(Trim, WhiteSpaceAndNewlines) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00a0\u2003x\u3000\u2028"), "x");
  EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00e9"), "\u00e9");  // not a space, shares no bytes with one
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
}

}  // namespace
}  // namespace setupapp
