/*
 * Checks that trimming removes ASCII and multi-byte white space from both ends only. Checks that
 * shellQuote gives an exact spelling for each QuoteSpelling and that /bin/sh reads the result back
 * as the original word.
 */
#include "setup-app/core/text.h"

#include <gtest/gtest.h>

#include "testing/run_program.h"

namespace setupapp {
namespace {

TEST(Trim, WhiteSpaceAndNewlines) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n a b \n"), "a b");
  // The multi-byte spaces are removed whole from both ends, leaving only the ASCII letter.
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00a0\u2003x\u3000\u2028"), "x");
  // All-space input trims to the empty string, not to a lone space.
  EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00e9"), "\u00e9");  // not a space, shares no bytes with one
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
}

TEST(ShellQuote, OneWordWhateverItHolds) {
  struct Case {
    std::string word;
    QuoteSpelling inside;
    std::string quoted;
  } cases[] = {
      {"it's", QuoteSpelling::kEscaped, R"('it'\''s')"},
      {"it's", QuoteSpelling::kDoubleQuoted, R"('it'"'"'s')"},
      {R"(a "b" $c)", QuoteSpelling::kEscaped, R"('a "b" $c')"},
      {R"(a "b" $c)", QuoteSpelling::kDoubleQuoted, R"('a "b" $c')"},
      {"", QuoteSpelling::kEscaped, "''"},
      {"", QuoteSpelling::kDoubleQuoted, "''"},
      {"''", QuoteSpelling::kEscaped, R"(''\'''\''')"},
      {"''", QuoteSpelling::kDoubleQuoted, R"(''"'"''"'"'')"},
      {"$(id) `id` \\ * ~ ;\n", QuoteSpelling::kEscaped, "'$(id) `id` \\ * ~ ;\n'"},
      {R"('"'\)", QuoteSpelling::kDoubleQuoted, R"(''"'"'"'"'"'\')"},
  };
  const std::string dir = ::testing::TempDir();
  for (const Case& c : cases) {
    // Both spellings must quote an empty word as '' and leave $, backticks, backslashes and
    // newlines untouched inside the quotes.
    const std::string quoted = shellQuote(c.word, c.inside);
    EXPECT_EQ(quoted, c.quoted) << c.word;
    // The shell reads it back as the one word it was.
    auto ran =
        setupapp_test::RunProgram("/bin/sh", {"-c", "printf '%s|' " + quoted}, setupapp_test::ChildEnv(dir), dir);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.word + "|");
  }
}

}  // namespace
}  // namespace setupapp
