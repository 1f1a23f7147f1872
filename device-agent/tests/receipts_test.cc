/*
 * Tests receipts built from a runtime's chat-completion answer. makeRuntimeReceipt keeps hashes of
 * the request id, the completion id and the tool calls, plus a tool-call count and the status, or
 * returns nothing when the answer or status is refused. observeRuntimeResponse writes one receipt
 * line to the log, only while setRuntimeReceipts(true) is in effect and only when a receipt can be
 * made.
 */
#include "device-agent/receipts.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "device-agent/tests/request_fixture.h"

namespace deviceagent {
namespace {

using base::json::Value;
using deviceagent_test::ScopedLogCapture;

// Tools value expected when an answer has no tool calls; it is the default in each Case.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds the expected Tools hash. Each call becomes a line of the id's hash, ':' and the name's
// hash, in the order of choices and then calls, and the joined text is hashed once more. The
// calls' arguments take no part.
std::string Lines(std::initializer_list<std::pair<const char*, const char*>> calls) {
  std::string out;
  for (const auto& [id, name] : calls) out += base::Sha256Hex(id) + ":" + base::Sha256Hex(name) + "\n";
  return base::Sha256Hex(out);
}

// Statuses 100 to 599 are accepted and 99 and 600 refused. tool_calls that is null or empty counts
// as none. A tool-call id repeated within or across choices is refused. Empty or missing ids,
// names or functions, wrong types, and no choices all give no receipt.
TEST(RuntimeReceipt, Table) {
  struct Case {
    std::string name;
    std::string request_id;
    int status;
    std::string answer;
    bool made;
    int64_t count = 0;
    std::string tools = kEmptySha;
  };
  const std::vector<Case> cases = {
      {"one choice, no tool calls", "r1", 200, R"({"id":"c1","choices":[{"message":{"content":"hi"}}]})", true},
      {"tool_calls null", "r1", 200, R"({"id":"c1","choices":[{"message":{"tool_calls":null}}]})", true},
      {"empty tool_calls", "r1", 200, R"({"id":"c1","choices":[{"message":{"tool_calls":[]}}]})", true},
      {"two tool calls over two choices", "r1", 200,
       R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"t1","function":{"name":"read"}}]}},)"
       R"({"message":{"tool_calls":[{"id":"t2","function":{"name":"write","arguments":"{}"}}]}}]})",
       true, 2, Lines({{"t1", "read"}, {"t2", "write"}})},
      {"status bounds", "r1", 100, R"({"id":"c1","choices":[{"message":{}}]})", true},
      {"status 599", "r1", 599, R"({"id":"c1","choices":[{"message":{}}]})", true},
      {"status 99", "r1", 99, R"({"id":"c1","choices":[{"message":{}}]})", false},
      {"status 600", "r1", 600, R"({"id":"c1","choices":[{"message":{}}]})", false},
      {"same tool-call id in one choice", "r1", 200,
       R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"t","function":{"name":"a"}},{"id":"t","function":{"name":"b"}}]}}]})",
       false},
      {"same tool-call id in two choices", "r1", 200,
       R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"t","function":{"name":"a"}}]}},{"message":{"tool_calls":[{"id":"t","function":{"name":"b"}}]}}]})",
       false},
      {"empty function name", "r1", 200,
       R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"t","function":{"name":""}}]}}]})", false},
      {"function missing", "r1", 200, R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"t"}]}}]})", false},
      {"tool-call id empty", "r1", 200,
       R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"","function":{"name":"a"}}]}}]})", false},
      {"tool call not an object", "r1", 200, R"({"id":"c1","choices":[{"message":{"tool_calls":["x"]}}]})", false},
      {"tool_calls an object", "r1", 200, R"({"id":"c1","choices":[{"message":{"tool_calls":{}}}]})", false},
      {"empty choices", "r1", 200, R"({"id":"c1","choices":[]})", false},
      {"choices missing", "r1", 200, R"({"id":"c1"})", false},
      {"choice without message", "r1", 200, R"({"id":"c1","choices":[{"text":"x"}]})", false},
      {"message text", "r1", 200, R"({"id":"c1","choices":[{"message":"x"}]})", false},
      {"answer id empty", "r1", 200, R"({"id":"","choices":[{"message":{}}]})", false},
      {"answer id a number", "r1", 200, R"({"id":7,"choices":[{"message":{}}]})", false},
      {"request id empty", "", 200, R"({"id":"c1","choices":[{"message":{}}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails the row if the answer text does not parse as exact JSON.
    auto answer = base::json::ParseExact(c.answer);
    ASSERT_TRUE(answer.ok());
    auto r = makeRuntimeReceipt(c.request_id, c.status, *answer);
    ASSERT_EQ(r.has_value(), c.made);
    if (!r) continue;
    // Request is the request id's hash; every accepted row uses answer id "c1".
    EXPECT_EQ(r->Request, base::Sha256Hex(c.request_id));
    EXPECT_EQ(r->Completion, base::Sha256Hex("c1"));
    EXPECT_EQ(r->Tools, c.tools);
    EXPECT_EQ(r->Count, c.count);
    EXPECT_EQ(r->Status, c.status);
  }
}

// The flag is global, so it is set to false again at the end to leave other tests unaffected.
TEST(RuntimeReceipt, LoggedOnlyWithTheFlag) {
  auto answer = base::json::ParseExact(R"({"id":"c1","choices":[{"message":{}}]})");
  ASSERT_TRUE(answer.ok());
  {
    ScopedLogCapture log;
    setRuntimeReceipts(false);
    observeRuntimeResponse("r1", 200, *answer);
    EXPECT_EQ(log.sink->Text(), "");
  }
  ScopedLogCapture log;
  setRuntimeReceipts(true);
  observeRuntimeResponse("r1", 200, *answer);
  observeRuntimeResponse("r1", 600, *answer);  // no receipt, no line
  setRuntimeReceipts(false);
  // A fixed prefix, then JSON with keys in this order.
  const std::string want = "runtime_response_receipt {\"request_sha256\":\"" + base::Sha256Hex("r1") +
                           "\",\"completion_sha256\":\"" + base::Sha256Hex("c1") + "\",\"tool_calls_sha256\":\"" +
                           kEmptySha + "\",\"tool_count\":0,\"status\":200}\n";
  const std::string text = log.sink->Text();
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
  // Exactly one newline at the end shows the status-600 call logged nothing.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line
}

}  // namespace
}  // namespace deviceagent
