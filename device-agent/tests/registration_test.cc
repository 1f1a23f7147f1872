/*
 * Checks how the device agent reads its setup input and derives its identity and status page.
 * decodeSetupInput accepts one JSON object whose only members are claim_code and display_name,
 * matched in any case, each a string or null. It refuses anything else with one message.
 * readSetupInput reads that text from a stdio stream and never takes more than kSetupInputLimit
 * bytes, even from a pipe.
 */
#include "device-agent/registration.h"

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace deviceagent {
namespace {

// Each row gives an input, whether it is accepted, and the fields expected if so. A repeated key
// keeps its last string, a null leaves an earlier value in place, strings are not trimmed, and bad
// UTF-8 or a lone surrogate becomes the replacement character's three bytes.
TEST(SetupInputTest, DecodeTable) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string code, display;
  } cases[] = {
      {"both", R"({"claim_code":"ABC","display_name":"Studio"})", true, "ABC", "Studio"},
      {"keys in other case", R"({"CLAIM_CODE":"a","Display_Name":"b"})", true, "a", "b"},
      {"surrounding white space", " \n\t{\"claim_code\":\"a\"}\r\n  \n", true, "a", ""},
      {"empty object", "{}", true, "", ""},
      {"top-level null", "null", true, "", ""},
      {"null member", R"({"claim_code":null,"display_name":"x"})", true, "", "x"},
      {"null keeps an earlier value", R"({"claim_code":"a","claim_code":null})", true, "a", ""},
      {"last of twice", R"({"claim_code":"a","CLAIM_CODE":"b"})", true, "b", ""},
      {"untrimmed here", R"({"claim_code":"  a  "})", true, "  a  ", ""},
      {"escapes", R"({"display_name":"Ann\u2019s \"Mac\""})", true, "", "Ann\xE2\x80\x99s \"Mac\""},
      {"bad UTF-8 in a string", "{\"display_name\":\"Caf\xE9\"}", true, "", "Caf\xEF\xBF\xBD"},
      {"lone surrogate", R"({"display_name":"a\ud800"})", true, "", "a\xEF\xBF\xBD"},
      {"empty input", "", false, "", ""},
      {"white space only", " \n ", false, "", ""},
      {"third key", R"({"claim_code":"a","display_name":"b","extra":"c"})", false, "", ""},
      {"number", R"({"claim_code":123})", false, "", ""},
      {"boolean", R"({"display_name":true})", false, "", ""},
      {"nested object", R"({"claim_code":{}})", false, "", ""},
      {"array member", R"({"claim_code":["a"]})", false, "", ""},
      {"top-level array", R"([])", false, "", ""},
      {"top-level string", R"("a")", false, "", ""},
      {"two objects", R"({"claim_code":"a"}{"claim_code":"b"})", false, "", ""},
      {"two objects with space", "{}\n{}", false, "", ""},
      {"trailing garbage", R"({"claim_code":"a"} x)", false, "", ""},
      {"NUL and text after the value", R"({"claim_code":"a"})" + std::string("\0x", 2), false, "", ""},
      {"NUL after white space", std::string("{}\n\0", 4), false, "", ""},
      {"cut short", R"({"claim_code":"a")", false, "", ""},
      {"not json", "claim_code=a", false, "", ""},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "", ""},
  };
  // ASSERT stops a case whose acceptance differs, so fields are only read from a decoded result;
  // the row name marks the case.
  for (const auto& c : cases) {
    auto r = decodeSetupInput(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->ClaimCode, c.code) << c.name;
      EXPECT_EQ(r->DisplayName, c.display) << c.name;
    } else {
      // Every refusal carries this same text, whichever rule the input broke.
      EXPECT_EQ(base::Text(r.error()), "invalid setup input") << c.name;
    }
  }
}

// Hands readSetupInput a stream over a temporary file holding exactly these bytes.
base::Result<deviceSetupInput> ReadFrom(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);  // flushes, and puts the descriptor back at the start
  auto r = readSetupInput(f);
  std::fclose(f);
  return r;
}

TEST(SetupInputTest, ReadsAtMost4097Bytes) {
  // The object is 37 bytes, so the padding below makes each input fill exactly kSetupInputLimit
  // bytes before any tail.
  const std::string obj = R"({"claim_code":"a","display_name":"b"})";
  // An object that ends within the bound, white space up to byte 4097 and
  // then anything: accepted, the rest is never read.
  std::string padded = obj + std::string(kSetupInputLimit - obj.size(), ' ') + "garbage";
  EXPECT_TRUE(ReadFrom(padded).ok());
  std::string exact = obj + std::string(kSetupInputLimit - obj.size(), '\n');
  EXPECT_TRUE(ReadFrom(exact).ok());
  // One that ends after byte 4097 is cut and fails.
  std::string long_name = R"({"claim_code":"a","display_name":")" + std::string(5000, ' ') + "b\"}";
  // The closing brace lies over 5000 bytes in, so the text cut at the bound is incomplete JSON.
  auto r = ReadFrom(long_name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::Text(r.error()), "invalid setup input");
  // The x is the first byte past the bound and is never read, so only white space follows the
  // object.
  std::string just_over = obj + std::string(kSetupInputLimit - obj.size(), ' ') + "x";
  EXPECT_TRUE(ReadFrom(just_over).ok());
  // One more leading space pushes the final brace one byte past the bound, so the object is cut
  // and refused.
  std::string one_too_many = std::string(kSetupInputLimit - obj.size() + 1, ' ') + obj;
  EXPECT_FALSE(ReadFrom(one_too_many).ok());
}

// A pipe cannot give back bytes that stdio read ahead, so the four bytes after the bound must
// still be on the descriptor when readSetupInput returns.
TEST(SetupInputTest, NothingPastTheBoundIsConsumed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string obj = R"({"claim_code":"a"})";
  const std::string input = obj + std::string(kSetupInputLimit - obj.size(), ' ') + "REST";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::FILE* in = ::fdopen(fds[0], "r");
  ASSERT_TRUE(readSetupInput(in).ok());
  // Zeroed, so the four bytes read are followed by a NUL for EXPECT_STREQ.
  char rest[8] = {};
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 4);
  EXPECT_STREQ(rest, "REST");
  std::fclose(in);
}

// Twenty identities must each be mac- followed by 32 lowercase hex digits and differ from all
// earlier ones.
TEST(AgentIdentityTest, FreshMacIdentity) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = newAgentIdentity();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, std::regex("^mac-[0-9a-f]{32}$"))) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

// A trailing /device-agent/v1, with or without one final slash, is replaced by the page path. An
// empty or path-only site gives an empty string, as does a URL that has neither that suffix nor a
// final slash.
TEST(StatusPageTest, Table) {
  struct Case {
    std::string api, page;
  } cases[] = {
      {"https://olvenray.example/device-agent/v1", "https://olvenray.example/connections/dedicated-hardware"},
      {"https://olvenray.example/device-agent/v1/", "https://olvenray.example/connections/dedicated-hardware"},
      // Only one final "/" is removed; what is left is taken as the site.
      {"https://olvenray.example/device-agent/v1//",
       "https://olvenray.example/device-agent/v1//connections/dedicated-hardware"},
      {"/device-agent/v1", ""},
      {"https://olvenray.example/api", ""},
      {"https://olvenray.example/api/", "https://olvenray.example/api/connections/dedicated-hardware"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dedicatedHardwareStatusURL(c.api), c.page) << c.api;
}

}  // namespace
}  // namespace deviceagent
