// The cloud VM's serving loop against the simulator, the fake docker and the
// container's server: whole sessions, their ends, and refused plans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/process.h"
#include "cloud_fixture.h"
#include "request_fixture.h"

namespace {

using base::json::Value;
using cloud_test::Body;
using cloud_test::CloudBench;
using testing_support::CloudContractSpec;
using testing_support::CloudVMAgentAPI;
using testing_support::SimResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Name of the agent's container as the fake docker knows it; the fake server puts it in each
// answer's payload, so the completion shows which container answered.
constexpr const char* kName = "olvenray-vm-agent-1";
// Error text the loop returns when a session's stop time has passed or the stored generation and
// session outrank the plan; several endings below share it.
constexpr const char* kExpired = "cloud session expired or superseded";
// The checks compare this text byte for byte with what reached the container, so the request must
// pass through unparsed and unrewritten; a value such as 1.0 could change if it were re-encoded.
constexpr const char* kPayload = R"({"model":"m-7b","messages":[{"role":"user","content":"hi"}],"n":1.0})";

// Runs the loop once with the bench's options, first altered by change if one is given, and
// returns the error that ended it.
base::Error Serve(CloudBench& b, const std::function<void(deviceagent::cloudVMOptions&)>& change = {}) {
  deviceagent::cloudVMOptions o = b.Options();
  if (change) change(o);
  // The 60 s deadline makes a loop that never ends fail the test instead of hanging it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  base::Error err = deviceagent::runCloudVMWith(ctx, o);
  // Releases the timeout context once the run has returned.
  cancel();
  return err;
}

// docker's commands without the capability report's runtime queries.
std::vector<std::string> ContainerCommands(const cloud_test::FakeDocker& docker) {
  std::vector<std::string> out;
  for (const auto& c : docker.Commands()) {
    // Keeps the other commands in their original order, so tests can match the exact sequence.
    if (c != "info") out.push_back(c);
  }
  return out;
}

// One configuration reply is scripted per pass, in this order: a plan, a 409 conflict, the same
// plan again, a 401 that forces re-enrolment, then a standing reply for the second session.
TEST(CloudServing, WholeSessionWithAConflictAReEnrolmentAndASessionChange) {
  CloudBench b;
  deviceagent_test::ScopedLogCapture log;
  // Starts enrolled, so the first call is a configuration fetch rather than an enrolment.
  b.Store(CloudBench::Enrolled());
  CloudContractSpec first;
  CloudContractSpec second;
  second.session_id = "session-2";
  second.generation = 2;
  // Same session and generation as second, but with a stop time one second in the past, so serving
  // it ends the loop with kExpired.
  CloudContractSpec second_over = second;
  second_over.stop_at = base::FormatRFC3339Nano(std::chrono::system_clock::now() - 1s);

  b.api.Configuration().Queue(SimResponse::Json(200, b.Plan(first)));
  b.api.Configuration().Queue(SimResponse::Status(409));
  b.api.Configuration().Queue(SimResponse::Json(200, b.Plan(first)));
  // The 401 sends the loop to re-enrol; the single queued enrolment reply below supplies the new
  // token "tok-2".
  b.api.Configuration().Queue(SimResponse::Status(401));
  // The second session is over once its runtime was reported ready (the
  // third report), whatever the time that took.
  b.api.Configuration().SetStanding(
      [&b, live = b.Plan(second), over = b.Plan(second_over)](const testing_support::RecordedRequest&) {
        // Readiness is reported for the first plan, for the plan after the conflict and for the
        // second session, so the third report marks the point where the second session has been
        // prepared.
        return SimResponse::Json(200, b.api.ReadyReports().size() >= 3 ? over : live);
      });
  b.api.Enrollment().Queue(SimResponse::Json(201, CloudVMAgentAPI::AuthorityJSON("agent-1", "tok-2")));
  // The only request; the check below expects its payload to reach the container unchanged.
  b.api.Queue({.id = "r1", .payload = kPayload, .policy = "strict", .path = "/v1/embeddings"});

  EXPECT_EQ(base::Text(Serve(b)), kExpired);

  // The request went to the container's server unchanged and came back.
  EXPECT_THAT(b.docker.ChatBodies(), ElementsAre(kPayload));
  auto done = b.api.Completions();
  ASSERT_EQ(done.size(), 1u);
  // The completion path is built from the agent id and the request id.
  EXPECT_EQ(done[0].path, "/cloud-vm-agent/v1/agents/agent-1/requests/r1/response");
  // It carries the first token, so the request was answered before the re-enrolment.
  EXPECT_EQ(done[0].Header("Authorization"), "Bearer agent-token-1");
  const Value completion = Body(done[0]);
  EXPECT_EQ(completion["status_code"], 200);
  EXPECT_EQ(completion["payload"]["container"], kName);

  // Prepared on the first plan, stopped by the conflict, started again on
  // the next approval and on the new session; stopped at the end.
  std::vector<std::string> commands = ContainerCommands(b.docker);
  // Only repeated trailing stops are collapsed; a single stop earlier in the list is kept.
  while (commands.size() > 1 && commands.back() == "stop" && commands[commands.size() - 2] == "stop") {
    commands.pop_back();  // the session timer and the loop's end may both stop it
  }
  // The second prepare is "inspect", "start" without "create", because the stopped container still
  // exists. No stop appears around the 401, so re-enrolment leaves the container running.
  EXPECT_THAT(commands, ElementsAre("inspect", "create", "start", "stop", "inspect", "start", "inspect", "start",
                                    "stop"));
  EXPECT_FALSE(b.docker.Running(kName));

  // The new session was taken and stored with the new authority.
  const deviceagent::cloudVMState stored = b.Stored();
  EXPECT_EQ(stored.AgentToken, "tok-2");
  EXPECT_EQ(stored.Generation, 2);
  EXPECT_EQ(stored.SessionID, "session-2");
  // Three prepared plans and one re-enrolment each sent a report.
  EXPECT_EQ(b.api.CapabilityReports().size(), 4u);
  auto fetches = b.api.ConfigurationFetches();
  // Fetches go plan, 409, plan, 401, then the standing reply at least twice, so index 3 is the 401
  // sent with the old token and index 4 is the first fetch after re-enrolment.
  ASSERT_GE(fetches.size(), 6u);
  EXPECT_EQ(fetches[3].Header("Authorization"), "Bearer agent-token-1");
  EXPECT_EQ(fetches[4].Header("Authorization"), "Bearer tok-2");

  auto ready = b.api.ReadyReports();
  ASSERT_GE(ready.size(), 3u);
  // Digest of 64 'b' characters is the default spec's plan digest; the model id comes from the
  // same plan.
  EXPECT_EQ(ready[0].body, R"({"health":{"healthy":true},"model_ids":["m-7b"],"plan_digest":")" +
                               std::string(64, 'b') + "\"}");
  // This first report was sent before the re-enrolment, so it uses the original token.
  EXPECT_EQ(ready[0].Header("Authorization"), "Bearer agent-token-1");
}

// Each case scripts a fresh bench and runs the loop to its end. The checks cover the error text,
// whether a container was started, and that the container was stopped last.
TEST(CloudServing, EndingsTable) {
  // A key the bench does not trust, used to sign the forged plan.
  testing_support::TestSigningKey other_key;
  struct Case {
    const char* name;
    std::function<void(CloudBench&)> script;
    // Empty means any non-empty error is accepted; the decoder's wording for the non-JSON reply is
    // not pinned.
    std::string error;
    bool container_made;  // a container was created
  };
  const std::vector<Case> cases = {
      {"configuration 500", [](CloudBench& b) { b.api.Configuration().SetStanding(SimResponse::Status(500)); },
       "cloud VM configuration returned 500", false},
      {"configuration not JSON",
       [](CloudBench& b) { b.api.Configuration().SetStanding(SimResponse::Json(200, "<html>")); }, "", false},
      {"re-enrolment refused",
       [](CloudBench& b) {
         // A 401 makes the loop re-enrol; the enrolment's 500 is folded into the same returned
         // error.
         b.api.Configuration().SetStanding(SimResponse::Status(401));
         b.api.Enrollment().SetStanding(SimResponse::Status(500));
       },
       "cloud VM configuration returned 401 (re-enrollment failed: cloud VM enrollment returned 500)", false},
      {"forged plan",
       [&other_key](CloudBench& b) {
         // The contract is well formed but signed by other_key, so it fails signature checking
         // before any binding check.
         b.api.Configuration().SetStanding(SimResponse::Json(
             200, testing_support::SignCloudPlan(testing_support::SignerOf(other_key),
                                                 base::json::Write(testing_support::MakeCloudContract()).value())));
       },
       "invalid signed cloud plan", false},
      {"plan for another agent",
       [](CloudBench& b) {
         CloudContractSpec spec;
         spec.agent_id = "agent-2";
         // The stored claim is "agent-1", so a plan naming "agent-2" is refused before docker is
         // touched.
         b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan(spec)));
       },
       "cloud plan does not match this claimed VM", false},
      {"rolled-back generation",
       [](CloudBench& b) {
         // A stored generation of 5 outranks the plan's 4, so the plan is refused even though the
         // session id matches.
         deviceagent::cloudVMState s = CloudBench::Enrolled();
         s.Generation = 5;
         s.SessionID = "A";
         b.Store(s);
         CloudContractSpec spec;
         spec.generation = 4;
         spec.session_id = "A";
         b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan(spec)));
       },
       kExpired, false},
      {"replayed session of the same generation",
       [](CloudBench& b) {
         // The default plan has the same generation but a different session id than the stored
         // one, which counts as a replay.
         deviceagent::cloudVMState s = CloudBench::Enrolled();
         s.Generation = 1;
         s.SessionID = "session-0";
         b.Store(s);
         b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan()));
       },
       kExpired, false},
      {"docker cannot create",
       [](CloudBench& b) {
         // The fake docker fails "create" with exit status 125; the loop returns docker's failure
         // wrapped with the command name.
         b.docker.Script("fail-create", "125");
         b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan()));
       },
       "docker create: exit status 125", false},
      {"poll 500",
       [](CloudBench& b) {
         b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan()));
         // The poll fails only after the plan was prepared, which is why a container was started
         // in this case.
         b.api.Poll().SetStanding(SimResponse::Status(500));
       },
       "cloud request poll returned 500", true},
      {"completion answered 200",
       [](CloudBench& b) {
         b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan()));
         b.api.Queue({.id = "r1", .payload = kPayload});
         // A 200 from the completion endpoint ends the loop with an error, so this status is not
         // the one it accepts.
         b.api.Completion().SetStanding(SimResponse::Status(200));
       },
       "response callback returned 200 OK", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per case keeps queued replies, stored state and docker history from carrying
    // over between cases.
    CloudBench b;
    b.Store(CloudBench::Enrolled());
    c.script(b);
    const std::string got = base::Text(Serve(b));
    if (c.error.empty()) {
      EXPECT_NE(got, "");
    } else {
      EXPECT_EQ(got, c.error);
    }
    const auto commands = ContainerCommands(b.docker);
    // Looks for "start", not "create": in the create-failure case "create" was attempted, yet no
    // container counts as made.
    const bool created = std::find(commands.begin(), commands.end(), "start") != commands.end();
    EXPECT_EQ(created, c.container_made);
    // Whatever ended the loop, the agent's container is stopped.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "stop");
    EXPECT_FALSE(b.docker.Running(kName));
  }
}

TEST(CloudServing, FailedReadinessOnlyPauses) {
  CloudBench b;
  deviceagent_test::ScopedLogCapture log;
  b.Store(CloudBench::Enrolled());
  b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan()));
  // Two failing readiness replies, then the default; neither failure ends the loop.
  b.api.Ready().Queue(SimResponse::Status(401));
  b.api.Ready().Queue(SimResponse::Status(500));
  // A request whose id would change the completion URL is dropped unanswered.
  b.api.Queue({.id = "../../claims/enroll", .payload = kPayload});
  b.api.Poll().Queue(SimResponse::Status(204));
  // The 204 means no work and the loop carries on; the standing 503 is what ends it.
  b.api.Poll().SetStanding(SimResponse::Status(503));

  EXPECT_EQ(base::Text(Serve(b)), "cloud request poll returned 503");
  // Readiness reporting went on after the two failures.
  EXPECT_EQ(b.api.ReadyReports().size(), 5u);
  EXPECT_EQ(b.api.Polls().size(), 3u);
  EXPECT_TRUE(b.api.Completions().empty());
  EXPECT_TRUE(b.docker.ChatBodies().empty());
  // Unlike a 401 on configuration, a 401 on readiness does not trigger re-enrolment.
  EXPECT_TRUE(b.api.Enrollments().empty());
  const std::string text = log.sink->Text();
  EXPECT_THAT(text, HasSubstr("cloud runtime not ready: cloud runtime readiness returned 401\n"));
  EXPECT_THAT(text, HasSubstr("cloud request dropped: invalid request identity\n"));
  // Prepared once: the same plan on every later pass.
  EXPECT_THAT(ContainerCommands(b.docker), ElementsAre("inspect", "create", "start", "stop"));
}

TEST(CloudServing, StartingServerIsNotReady) {
  CloudBench b;
  deviceagent_test::ScopedLogCapture log;
  b.Store(CloudBench::Enrolled());
  // Makes the fake server's health check report that it is still starting.
  b.docker.Script("health-unready", "1");
  b.api.Configuration().SetStanding(SimResponse::Json(200, b.Plan()));
  b.api.Poll().SetStanding(SimResponse::Status(500));
  EXPECT_EQ(base::Text(Serve(b)), "cloud request poll returned 500");
  EXPECT_THAT(log.sink->Text(), HasSubstr("cloud runtime not ready: vLLM is starting\n"));
  // Only one readiness report reaches the service before the failing poll ends the loop.
  EXPECT_EQ(b.api.ReadyReports().size(), 1u);
}

// The agent program itself, as the machine would run it, through a session
// that is over once the runtime was reported ready.
TEST(CloudServing, AgentProgramEndsWithItsSession) {
  CloudBench b;
  b.Store(CloudBench::Enrolled());
  CloudContractSpec over;
  over.stop_at = base::FormatRFC3339Nano(std::chrono::system_clock::now() - 1s);
  b.api.Configuration().SetStanding(
      [&b, live = b.Plan(), over = b.Plan(over)](const testing_support::RecordedRequest&) {
        // Serves the live plan until a readiness report arrives, then the expired one, so the
        // program ends only after it has prepared and reported.
        return SimResponse::Json(200, b.api.ReadyReports().empty() ? live : over);
      });

  // The relay token is removed so a value in the test's own environment cannot reach the child;
  // the simulator's variables are added next.
  std::vector<std::string> env = base::EnvironWithout({"OLVENRAY_RELAY_TOKEN"});
  for (const auto& [k, v] : b.sim.ChildEnv()) env.push_back(k + "=" + v);
  base::ProcessSpec cmd;
  cmd.path = testing_support::BuildDir() + "/device-agent/olvenray-device-agent";
  // The trailing "/" on the URL is part of what the program receives.
  cmd.args = {"-device-agent-url", b.api.URL() + "/", "-device-agent-state", b.state_path,
              "-device-agent-config-public-key", b.sim.PublicKeyBase64()};
  cmd.env = env;
  // A longer deadline than Serve's, because it covers a whole process start and exit.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto run = base::RunProcess(ctx, cmd);
  cancel();
  // ok() only means the process ran; its exit code is checked separately.
  ASSERT_TRUE(run.ok()) << base::Text(run.error());
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_THAT(run->err, ::testing::MatchesRegex(
                            "(.*\n)?[0-9/]{10} [0-9:]{8} cloud VM agent stopped: cloud session expired or superseded\n"));
  EXPECT_GE(b.api.ReadyReports().size(), 1u);
  EXPECT_FALSE(b.docker.Running(kName));
  EXPECT_EQ(ContainerCommands(b.docker).back(), "stop");
}

}  // namespace
