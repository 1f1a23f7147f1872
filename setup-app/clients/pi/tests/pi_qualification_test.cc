// The Pi gateway checks against the simulated service's Pi gateway, and the
// compatibility report they end in.
#include "setup-app/clients/pi/pi_qualification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "setup-app/clients/tests/client_test_support.h"
#include "testing/client_setup.h"
#include "testing/pi_gateway.h"

namespace setupapp {
namespace {

using base::json::Value;
using nlohmann::json;
using testing_support::ClientSetupService;
using testing_support::PiGatewayService;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

const std::string kDevice = "4f1c2a9e-0000-4000-8000-000000000002";
const std::string kAgentToken = "agent-token-pi";
const std::string kGrant = "6a0c3a55-1b9e-4f8e-9a37-0d5c1c2b7e11";
const std::string kToken = "ol_client_pi";
const std::string kModel = "qwen3-coder";
// The five gateway checks in the order the gateway run makes them; the tests below rely on this
// order to tell which checks ran before a failure.
const std::vector<std::string> kGatewayChecks = {"authentication", "coding", "automatic_tools", "tool_result",
                                                 "streaming"};

// shown is the check name as users see it, with spaces in place of underscores, e.g. "automatic
// tools" gives "Pi automatic tools verification failed. …".
std::string Message(const std::string& shown) {
  return "Pi " + shown + " verification failed. Pi was not connected. Review the check in Olvenray.";
}

// A contract this build accepts, of the version, with that context limit.
ClientContract Contract(int version = 4, int64_t context = 32768) {
  // Starts from the simulated service's compatibility document for the model and "pi", then
  // overrides its version; versions 2 and 3 also get their own required-check lists, while 4 keeps
  // the list the simulated document carries.
  Value c = ClientSetupService::Compatibility(kModel, "pi", context);
  c["version"] = version;
  // Version 2 requires client_workflow, which the Pi flow never runs, and does not require
  // client_implemented, client_tested or client_verified; version 3 requires all four of those and
  // also client_compaction, which is never run either.
  if (version == 2) {
    c["required_checks"] = {"authentication", "coding",      "automatic_tools", "tool_result",
                            "streaming",      "client_read", "client_workflow"};
  } else if (version == 3) {
    c["required_checks"] = {"authentication", "coding",        "automatic_tools", "tool_result",
                            "streaming",      "client_read",   "client_implemented",
                            "client_tested",  "client_compaction", "client_verified"};
  }
  return ClientContract(c, kModel, "pi");
}

Value Body(const RecordedRequest& r) { return base::json::ParseExact(r.body).value(); }

class PiQualificationTest : public ::testing::Test {
 protected:
  // Each call builds a new qualification for the device, grant and agent token; the two versions
  // set here are the ones the report must carry (see TheReportsBytes).
  std::unique_ptr<PiQualification> Qualification(ClientContract contract = Contract()) {
    auto q = std::make_unique<PiQualification>(std::move(contract), kDevice, kGrant, kAgentToken);
    q->agentVersion = "1.4.2";
    q->clientVersion = "0.73.1";
    return q;
  }
  // The gateway run's failure message, "" when every check passed; what
  // failed underneath is kept in cause_.
  std::string Gateway(PiQualification& q) {
    // Cleared first so a passing run never shows a cause left by an earlier call.
    cause_.clear();
    try {
      q.gateway(kToken, kModel);
    } catch (const ClaudeSetupFailure& f) {
      // Gateway failures are expected to carry no failure code, unlike report failures, which
      // carry transport_failed or renewal_response_invalid.
      EXPECT_FALSE(f.code.has_value());
      cause_ = base::Text(f.cause);
      return f.message;
    }
    return "";
  }
  json Report(size_t i = 0) {
    auto reports = gateway_.Reports();
    // Gives null when fewer than i+1 reports were sent, so a missing report fails the field
    // comparisons instead of indexing past the end.
    if (reports.size() <= i) return nullptr;
    return json::parse(reports[i].body);
  }

  ServiceSim sim_;
  // The fixture's gateway on sim_; tests that reset the simulation build their own instead.
  PiGatewayService gateway_{sim_, kDevice, kAgentToken};
  std::string cause_;
};

// A completion whose message is given as JSON text.
SimResponse MessageAnswer(const std::string& message) {
  return PiGatewayService::Completion(base::json::ParseExact(message).value());
}
// A 200 answer with the body exactly as given, for bodies the canned helpers cannot produce,
// including ones that are not JSON.
SimResponse Raw(const std::string& body) { return SimResponse::Json(200, body); }

TEST_F(PiQualificationTest, GatewayChecksOverTheServicesAnswers) {
  // The answer under test replaces the canned one of its check; every other
  // check gets the canned answer.
  const std::string tool = R"({"id":"c1","type":"function","function":{"name":"olvenray_read_fixture","arguments":"{}"}})";
  const std::string other = R"({"id":"c0","type":"function","function":{"name":"read_file","arguments":"{}"}})";
  // Builds a tool_result answer from the nonce the client sent, found as the content of the third
  // message, the tool message, of the request.
  auto quote = [](std::function<std::string(const std::string& nonce)> say) {
    return [say](const Value& body) {
      return PiGatewayService::Text(say(body["messages"][2]["content"].get<std::string>()));
    };
  };
  // One mebibyte of padding; wrapped in a JSON object it is well-formed, yet the authentication
  // check is still expected to refuse it.
  std::string million(1048576, 'x');
  struct Case {
    const char* name;
    std::string check;  // whose answer is replaced; "" for none
    PiGatewayService::Answer answer;
    std::string fails;  // the check that fails, "" for none
  } cases[] = {
      {"every canned answer", "", nullptr, ""},
      {"the token refused", "authentication", [](const Value&) { return SimResponse::Json(401, "{}"); },
       "authentication"},
      {"the gateway unavailable", "authentication", [](const Value&) { return SimResponse::Status(503); },
       "authentication"},
      {"an empty answer still authenticates", "authentication", [](const Value&) { return Raw("{}"); }, ""},
      {"an answer that is not JSON", "authentication", [](const Value&) { return Raw("<html>busy</html>"); },
       "authentication"},
      {"an answer that is a JSON array", "authentication", [](const Value&) { return Raw("[1,2]"); },
       "authentication"},
      {"an answer of 1 MiB", "authentication",
       [million](const Value&) { return Raw(R"({"pad":")" + million + R"("})"); }, "authentication"},
      {"an answer streamed without end", "authentication",
       [](const Value&) {
         // Writes 64 KiB chunks for as long as the writer accepts them, so the answer only ends
         // when the client stops reading; authentication must end in a failure rather than a hang.
         SimResponse r;
         r.stream = [](const testing_support::StreamWrite& write) {
           const std::string chunk(65536, ' ');
           while (write(chunk.data(), chunk.size())) {
           }
           return false;
         };
         return r;
       },
       "authentication"},
      {"the fragments on separate lines", "coding",
       [](const Value&) { return PiGatewayService::Text("Here:\ndef add(a, b):\n    return a + b\n"); }, ""},
      {"the first fragment without its space", "coding",
       [](const Value&) { return PiGatewayService::Text("def add(a,b): return a + b"); }, "coding"},
      {"the content as an array of parts", "coding",
       [](const Value&) {
         // Content given as an array of text parts counts as no text, so the coding fragments are
         // never found; PiText returns "" for the same shape.
         return MessageAnswer(R"({"role":"assistant","content":[{"type":"text","text":"def add(a, b): return a + b"}]})");
       },
       "coding"},
      {"the content null", "coding", [](const Value&) { return MessageAnswer(R"({"content":null})"); }, "coding"},
      {"the content a number", "coding", [](const Value&) { return MessageAnswer(R"({"content":7})"); }, "coding"},
      {"choices that are not all objects", "coding",
       [](const Value&) {
         // One non-object among the choices is enough to fail, even though the first choice holds
         // the right code.
         return Raw(R"({"choices":[{"message":{"content":"def add(a, b): return a + b"}},"more"]})");
       },
       "coding"},
      {"the message a string", "coding",
       [](const Value&) { return Raw(R"({"choices":[{"message":"def add(a, b): return a + b"}]})"); }, "coding"},
      {"no tool call", "automatic_tools", [](const Value&) { return PiGatewayService::Text("I read it."); },
       "automatic_tools"},
      {"another function first", "automatic_tools",
       [=](const Value&) {
         // The fixture tool must be the first call: placed second, behind read_file, it is not
         // accepted.
         return MessageAnswer(R"({"content":null,"tool_calls":[)" + other + "," + tool + "]}");
       },
       "automatic_tools"},
      {"the fixture tool in a later choice only", "automatic_tools",
       [=](const Value&) {
         // Only the first choice is looked at, so a fixture call in the second choice does not
         // count.
         return Raw(R"({"choices":[{"message":{"content":"no"}},{"message":{"tool_calls":[)" + tool + "]}}]}");
       },
       "automatic_tools"},
      {"tool calls as an object", "automatic_tools",
       [=](const Value&) { return MessageAnswer(R"({"tool_calls":)" + tool + "}"); }, "automatic_tools"},
      {"a function name of another type", "automatic_tools",
       [](const Value&) { return MessageAnswer(R"({"tool_calls":[{"id":"c1","function":{"name":["olvenray_read_fixture"]}}]})"); },
       "automatic_tools"},
      {"the nonce quoted in lower case", "tool_result",
       quote([](const std::string& nonce) {
         // The nonce is matched case-sensitively: the nonce's upper-case hex, lowered, no longer
         // matches.
         std::string lower = nonce;
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return "It says " + lower;
       }),
       "tool_result"},
      {"the nonce inside an array of parts", "tool_result",
       [](const Value& body) {
         // The nonce echoed as a text part inside an array is not accepted; the quote has to be
         // plain string content.
         Value parts = Value::array({Value{{"type", "text"}, {"text", body["messages"][2]["content"]}}});
         return PiGatewayService::Completion(Value{{"content", parts}});
       },
       "tool_result"},
      {"an answer without the nonce", "tool_result", [](const Value&) { return PiGatewayService::Text("done"); },
       "tool_result"},
      {"pieces without the terminator", "streaming",
       [](const Value&) { return PiGatewayService::Stream({"olvenray-", "stream-check"}, false); }, "streaming"},
      {"the terminator without the word", "streaming",
       [](const Value&) { return PiGatewayService::Stream({"olvenray-", "stream"}); }, "streaming"},
      {"the terminator inside another line", "streaming",
       [](const Value&) {
         // Expected to pass: the word arrives in a proper data line, and the terminator counts
         // even though it only appears inside a comment line.
         return Raw("data: {\"choices\":[{\"delta\":{\"content\":\"olvenray-stream-check\"}}]}\n"
                    ": comment data: [DONE] in passing\n");
       },
       ""},
      {"noise between the pieces", "streaming",
       [](const Value&) {
         // The keep-alive comment, the data line without a space after the colon, the non-JSON
         // line, the usage-only chunk and the role-only delta are all skipped, and only the two
         // content deltas join into "olvenray-stream-check"; had the spaceless line been read,
         // IGNORED would sit in the middle and the check would fail.
         return Raw(
             ": keep-alive\n\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"olvenray-\"}}]}\n"
             "data:{\"choices\":[{\"delta\":{\"content\":\"IGNORED\"}}]}\n"
             "data: not json\n"
             "data: {\"usage\":{\"total_tokens\":3}}\n"
             "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"stream-check\"}}]}\n"
             "data: [DONE]\n");
       },
       ""},
      {"the word only in lines without the space", "streaming",
       [](const Value&) {
         // Lines written as "data:" with no space are not read, so the word is never seen even
         // though the terminator comes.
         return Raw("data:{\"choices\":[{\"delta\":{\"content\":\"olvenray-stream-check\"}}]}\n\ndata: [DONE]\n");
       },
       "streaming"},
      {"pieces in a message instead of a delta", "streaming",
       [](const Value&) {
         // Streaming reads content from delta only; the same word under message fails.
         return Raw("data: {\"choices\":[{\"message\":{\"content\":\"olvenray-stream-check\"}}]}\ndata: [DONE]\n");
       },
       "streaming"},
      {"the stream refused", "streaming", [](const Value&) { return SimResponse::Status(502); }, "streaming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the simulation and builds its own gateway, so its script and recorded
    // requests stand apart from other cases and from the fixture's gateway_.
    sim_.Reset();
    PiGatewayService gateway(sim_, kDevice, kAgentToken);
    if (!c.check.empty()) gateway.Script(c.check, c.answer);
    auto q = Qualification();
    // E.g. "tool_result" becomes "tool result" for the expected message; an empty name stays empty
    // and expects no failure.
    std::string shown = c.fails;
    std::replace(shown.begin(), shown.end(), '_', ' ');
    EXPECT_EQ(Gateway(*q), c.fails.empty() ? "" : Message(shown)) << cause_;

    // Checks up to the failing one ran and passed; that one failed; the
    // later ones were not asked and stay as they were.
    bool reached = false;
    for (const std::string& check : kGatewayChecks) {
      // For fails = "coding": authentication passed, coding failed, and automatic_tools,
      // tool_result and streaming are not_run, with no request sent for them.
      const std::string want = reached ? "not_run" : check == c.fails ? "failed" : "passed";
      EXPECT_EQ(q->checks[check], want) << check;
      EXPECT_EQ(gateway.GatewayRequests(check).size(), reached ? 0u : 1u) << check;
      if (check == c.fails) reached = true;
    }
    // The stage is the last check started: the failing one, or streaming when all five passed.
    EXPECT_EQ(q->stage, c.fails.empty() ? "streaming" : c.fails);
    // The gateway run never touches the client workflow checks.
    for (const char* check : {"client_read", "client_implemented", "client_tested", "client_verified"}) {
      EXPECT_EQ(q->checks[check], "not_run");
    }
    // Every gateway request, whatever the check, carries the client token, not the agent token.
    for (const RecordedRequest& r : gateway.GatewayRequests()) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + kToken);
    }
  }
}

TEST_F(PiQualificationTest, TheGatewayRequests) {
  // max_tokens for the first four requests is a quarter of the context limit, capped at 256: 256
  // gives 64, 1000 gives 250, and 1024 and 65536 give 256; the streaming request always asks for
  // 128.
  struct Case {
    int64_t context;
    int64_t tokens;  // of the first four checks
  } cases[] = {{256, 64}, {1000, 250}, {1024, 256}, {65536, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    sim_.Reset();
    PiGatewayService gateway(sim_, kDevice, kAgentToken);
    auto q = Qualification(Contract(4, c.context));
    ASSERT_EQ(Gateway(*q), "") << cause_;
    auto requests = gateway.GatewayRequests();
    // One request per gateway check, in the order of kGatewayChecks.
    ASSERT_EQ(requests.size(), 5u);
    const json tool = json::parse(
        R"({"type":"function","function":{"name":"olvenray_read_fixture","description":"Read a named fixture",
            "parameters":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}}})");
    EXPECT_EQ(json(Body(requests[0])),
              json({{"model", kModel}, {"max_tokens", c.tokens}, {"messages", {{{"role", "user"}, {"content", "Reply OK."}}}}}));
    EXPECT_EQ(json(Body(requests[1])),
              json({{"model", kModel},
                    {"max_tokens", c.tokens},
                    {"messages", {{{"role", "user"}, {"content", "Return only: def add(a, b): return a + b"}}}}}));
    // Only the automatic_tools request sends tool_choice auto; the tool_result request below sends
    // the same tool definition without it.
    EXPECT_EQ(json(Body(requests[2])),
              json({{"model", kModel},
                    {"max_tokens", c.tokens},
                    {"tools", {tool}},
                    {"tool_choice", "auto"},
                    {"messages", {{{"role", "user"}, {"content", "Use olvenray_read_fixture for olvenray-check."}}}}}));
    // The held tool call goes back unchanged; the nonce is the tool's result.
    json fourth = Body(requests[3]);
    // The nonce is taken from what was sent and checked for shape only, because each run makes a
    // new one.
    const std::string nonce = fourth["messages"][2]["content"];
    // Upper-case hex in the 8-4-4-4-12 form, with 4 in the version position and one of 8, 9, A or
    // B in the variant position.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << nonce;
    // The tool call from the canned automatic_tools answer, with id call_fixture_1, is replayed as
    // the assistant message and answered by a tool message that carries the nonce.
    EXPECT_EQ(fourth,
              json({{"model", kModel},
                    {"max_tokens", c.tokens},
                    {"tools", {tool}},
                    {"messages",
                     {{{"role", "user"}, {"content", "Read the fixture."}},
                      {{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls",
                        {{{"id", "call_fixture_1"},
                          {"type", "function"},
                          {"function", {{"name", "olvenray_read_fixture"}, {"arguments", R"({"name":"olvenray-check"})"}}}}}}},
                      {{"role", "tool"}, {"tool_call_id", "call_fixture_1"}, {"content", nonce}}}}}));
    EXPECT_EQ(json(Body(requests[4])),
              json({{"model", kModel},
                    {"max_tokens", 128},
                    {"stream", true},
                    {"messages", {{{"role", "user"}, {"content", "Reply exactly olvenray-stream-check"}}}}}));
  }
}

TEST_F(PiQualificationTest, AToolCallWithoutAnIdAndAFreshNonceEachRun) {
  // A call's id goes back as tool_call_id only when it is a string; a missing or numeric id gives
  // "", while the call itself, extra fields included, is echoed unchanged.
  struct Case {
    const char* call;
    const char* id;  // the tool_call_id sent back
  } cases[] = {
      {R"({"type":"function","function":{"name":"olvenray_read_fixture"}})", ""},
      {R"({"id":42,"function":{"name":"olvenray_read_fixture"},"extra":[1]})", ""},
      {R"({"id":"call_9","function":{"name":"olvenray_read_fixture"}})", "call_9"},
  };
  std::set<std::string> nonces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Scripts the fixture's gateway without a reset, so requests pile up across cases; before
    // counts the ones already recorded.
    gateway_.Script("automatic_tools", MessageAnswer(std::string(R"({"tool_calls":[)") + c.call + "]}"));
    auto q = Qualification();
    const size_t before = gateway_.GatewayRequests("tool_result").size();
    ASSERT_EQ(Gateway(*q), "") << cause_;
    auto sent = gateway_.GatewayRequests("tool_result");
    ASSERT_EQ(sent.size(), before + 1);
    json messages = Body(sent.back())["messages"];
    EXPECT_EQ(messages[1]["tool_calls"], json::array({json::parse(c.call)}));
    EXPECT_EQ(messages[2]["tool_call_id"], c.id);
    nonces.insert(messages[2]["content"].get<std::string>());
  }
  // Three runs give three distinct nonces: no run reuses another's.
  EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(PiQualificationTest, RunRecordsEachCheck) {
  auto q = Qualification();
  // A body that returns marks the check passed and makes it the stage.
  q->run("client_read", [] {});
  EXPECT_EQ(q->checks["client_read"], "passed");
  EXPECT_EQ(q->stage, "client_read");
  // Whatever the body throws, the check's own message is what comes out.
  struct Case {
    const char* check;
    std::function<void()> body;
    const char* shown;
  } cases[] = {
      {"client_implemented", [] { throw ClaudeSetupFailure("inner", "transport_failed"); }, "client implemented"},
      {"client_tested", [] { throw std::runtime_error("inner"); }, "client tested"},
      {"client_verified", [] { throw 7; }, "client verified"},
      // Not required by the contract: added when it runs.
      {"extra_check", [] { throw std::runtime_error("inner"); }, "extra check"},
  };
  for (const Case& c : cases) {
    auto fresh = Qualification();
    // The inner exception, whatever its type and even a ClaudeSetupFailure with its own code, is
    // replaced by the check's message with no code.
    EXPECT_EQ(setupapp_test::Fails([&] { fresh->run(c.check, c.body); }),
              (setupapp_test::Failure{Message(c.shown), std::nullopt}));
    EXPECT_EQ(fresh->checks[c.check], "failed");
    EXPECT_EQ(fresh->stage, c.check);
  }
  // A new qualification holds only the contract's required checks, so extra_check exists only
  // after it has run.
  EXPECT_EQ(Qualification()->checks.count("extra_check"), 0u);
}

TEST_F(PiQualificationTest, TheReportsBytes) {
  // Everything passed, with a version 4 contract: the exact bytes.
  auto q = Qualification();
  ASSERT_EQ(Gateway(*q), "") << cause_;
  for (const char* check : {"client_read", "client_implemented", "client_tested", "client_verified"}) {
    q->run(check, [] {});
  }
  q->report();
  auto reports = gateway_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The report goes to the agent path for the device and grant under the agent token, not the
  // client token.
  EXPECT_EQ(reports[0].path, "/device-agent/v1/devices/" + kDevice + "/pi/" + kGrant + "/compatibility");
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer " + kAgentToken);
  // Checks are written in sorted key order, not run order; plan_hash is expected as 64 'a'
  // characters, and reason_code is none when every check passed.
  EXPECT_EQ(reports[0].body,
            R"({"version":4,"client_id":"pi","client_version":"0.73.1","agent_version":"1.4.2","plan_hash":")" +
                std::string(64, 'a') +
                R"(","checks":{"authentication":"passed","automatic_tools":"passed","client_implemented":"passed",)"
                R"("client_read":"passed","client_tested":"passed","client_verified":"passed","coding":"passed",)"
                R"("streaming":"passed","tool_result":"passed"},"reason_code":"none"})");
}

TEST_F(PiQualificationTest, TheReasonForEveryOutcome) {
  const std::vector<std::string> workflow = {"client_read", "client_implemented", "client_tested", "client_verified"};
  // The checks run in the flow's order up to the failing one (or all).
  auto runUpTo = [&](PiQualification& q, const std::string& failing) {
    for (const std::string& check : kGatewayChecks) {
      gateway_.Script(check, [check, failing](const Value& body) {
        if (check == failing) return SimResponse::Status(500);
        return PiGatewayService::Canned(check, body);
      });
    }
    // A gateway failure ends the run before any workflow check starts.
    if (!Gateway(q).empty()) return;
    for (const std::string& check : workflow) {
      try {
        q.run(check, [&] {
          if (check == failing) throw std::runtime_error("no");
        });
      } catch (const ClaudeSetupFailure&) {
        return;
      }
    }
  };
  struct Case {
    int version;
    std::string failing;  // "" for none
    std::string reason;
    std::map<std::string, std::string> notRun;  // beside the checks the failure left
  } cases[] = {
      {4, "", "none", {}},
      {4, "authentication", "authentication_failed", {}},
      {4, "coding", "coding_failed", {}},
      {4, "automatic_tools", "automatic_tools_failed", {}},
      {4, "tool_result", "tool_result_failed", {}},
      {4, "streaming", "streaming_failed", {}},
      {4, "client_read", "client_read_failed", {}},
      {4, "client_implemented", "client_implemented_failed", {}},
      {4, "client_tested", "client_tested_failed", {}},
      {4, "client_verified", "client_verified_failed", {}},
      // Checks the Pi flow never runs stay "not_run" and are no failure.
      {2, "", "none", {{"client_workflow", "not_run"}}},
      {3, "", "none", {{"client_compaction", "not_run"}}},
      {2, "client_tested", "client_tested_failed", {{"client_workflow", "not_run"}}},
      {3, "coding", "coding_failed", {{"client_compaction", "not_run"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.failing);
    // Each case uses a new qualification but the fixture's gateway, so its report is found through
    // the count taken just before.
    auto q = Qualification(Contract(c.version));
    runUpTo(*q, c.failing);
    const size_t before = gateway_.Reports().size();
    q->report();
    ASSERT_EQ(gateway_.Reports().size(), before + 1);
    const json sent = Report(before);
    EXPECT_EQ(sent["reason_code"], c.reason);
    EXPECT_EQ(sent["version"], c.version);
    // The whole table: passed up to the failure, then not run.
    json want = json::object();
    bool reached = false;
    for (const std::string& check : kGatewayChecks) {
      want[check] = reached ? "not_run" : check == c.failing ? "failed" : "passed";
      if (check == c.failing) reached = true;
    }
    for (const std::string& check : workflow) {
      // A version 2 contract does not require the last three: they appear
      // once they ran.
      const bool required = c.version != 2 || check == "client_read";
      if (reached && !required) continue;
      want[check] = reached ? "not_run" : check == c.failing ? "failed" : "passed";
      if (check == c.failing) reached = true;
    }
    // Contract checks that the Pi flow never runs are expected as not_run and do not change the
    // reason.
    for (const auto& [check, outcome] : c.notRun) want[check] = outcome;
    EXPECT_EQ(sent["checks"], want);
  }
}

TEST_F(PiQualificationTest, AQualificationThatStopsBetweenChecks) {
  // Nothing ran (Pi missing): the stage names the reason.
  auto q = Qualification();
  // With nothing run, the stage still starts at authentication, so the report blames
  // authentication and lists it as not_run.
  q->report();
  // Every gateway check passed, then the workflow could not start.
  auto after = Qualification();
  ASSERT_EQ(Gateway(*after), "") << cause_;
  // Every gateway check passed but no workflow check ran: the reason follows the stage, streaming,
  // even though nothing failed.
  after->report();
  // The same with a version 2 contract, whose "client_workflow" never runs.
  auto older = Qualification(Contract(2));
  ASSERT_EQ(Gateway(*older), "") << cause_;
  older->report();
  EXPECT_EQ(Report(0)["reason_code"], "authentication_failed");
  EXPECT_EQ(Report(0)["checks"]["authentication"], "not_run");
  EXPECT_EQ(Report(1)["reason_code"], "streaming_failed");
  EXPECT_EQ(Report(2)["reason_code"], "streaming_failed");
  // Under version 2, client_read is required and so listed as not_run, and the reason is again
  // streaming_failed.
  EXPECT_EQ(Report(2)["checks"]["client_read"], "not_run");
}

TEST_F(PiQualificationTest, AFailedReportIsTheTransportsFailure) {
  // The report endpoint answers 500 first and a JSON array second; the third report gets the
  // gateway's usual answer and succeeds.
  gateway_.Report().Queue(SimResponse::Status(500));
  gateway_.Report().Queue(SimResponse::Json(200, "[]"));
  auto q = Qualification();
  const std::string advice =
      "The code exchange succeeded, but the runtime check failed. Check device connectivity and request delivery "
      "before retrying; this does not by itself mean authentication or model compatibility failed. Project settings "
      "were not changed.";
  // An HTTP error becomes transport_failed, with advice in the message; a 200 whose body is not
  // the expected object becomes renewal_response_invalid.
  EXPECT_EQ(setupapp_test::Fails([&] { q->report(); }),
            (setupapp_test::Failure{"Gateway request failed (HTTP 500). " + advice, "transport_failed"}));
  EXPECT_EQ(setupapp_test::Fails([&] { q->report(); }),
            (setupapp_test::Failure{"Olvenray returned an invalid response.", "renewal_response_invalid"}));
  EXPECT_EQ(setupapp_test::Fails([&] { q->report(); }), std::nullopt);
  // Failed reports leave the checks and the stage untouched.
  EXPECT_EQ(q->checks["authentication"], "not_run");
  EXPECT_EQ(q->stage, "authentication");
}

TEST(PiText, AnswersText) {
  struct Case {
    const char* answer;
    const char* text;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"hi"}}]})", "hi"},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"hi"}]}}]})", ""},
      {R"({"choices":[{"message":"hi"}]})", ""},
      {R"({"choices":[{"text":"hi"}]})", ""},
      {R"({"choices":[]})", ""},
      {R"({"choices":[{"message":{"content":"hi"}},3]})", ""},
      {R"({"choices":{"message":{"content":"hi"}}})", ""},
      {R"({})", ""},
      {R"([])", ""},
  };
  // Only the first choice's string content counts as text; null, array or other non-string
  // content, a message given as a string, a choice without a message, a non-object choice
  // anywhere, and missing or non-array choices all give "".
  for (const Case& c : cases) EXPECT_EQ(piText(base::json::ParseExact(c.answer).value()), c.text) << c.answer;
}

}  // namespace
}  // namespace setupapp
