// The cloud VM's container: docker's exact arguments, the runtime digest,
// creation, reuse and refusal, the tool-calling template, start and stop;
// run against the fake docker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "base/process.h"
#include "cloud_fixture.h"

namespace {

using deviceagent::cloudVMContract;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr const char* kName = "olvenray-vm-agent-1";
constexpr const char* kIncomplete = "incomplete approved runtime settings";

// Builds the fixture's contract JSON from spec, lets the test edit it, then writes and decodes it
// through the agent's own decoder, so each test gets a contract exactly as the agent would parse
// it. A decode failure records a test failure and returns a default cloudVMContract rather than
// aborting the test.
cloudVMContract Contract(const std::function<void(base::json::Value&)>& change = {},
                         testing_support::CloudContractSpec spec = {}) {
  base::json::Value c = testing_support::MakeCloudContract(spec);
  if (change) change(c);
  auto decoded = deviceagent::decodeCloudVMContract(base::json::Write(c).value());
  EXPECT_TRUE(decoded.ok()) << base::Text(decoded.error());
  return decoded.ok() ? *decoded : cloudVMContract{};
}

// Returns an edit that sets one key under inputs.runtime_settings. key and value are captured by
// copy, so the lambda can be stored in a case table; key is a raw pointer, so it must point at
// storage that outlives the lambda, such as a literal.
std::function<void(base::json::Value&)> Settings(const char* key, base::json::Value value) {
  return [key, value](base::json::Value& c) { c["inputs"]["runtime_settings"][key] = value; };
}

// Expected docker create arguments up to and including the "--max-model-len" flag, shared by every
// table case. The runtime label is computed from the same contract, so the table checks argument
// order and the fixed parts; the digest itself is checked in CloudRuntimeDigest. port defaults to
// "8000" for the unset-override case.
std::vector<std::string> Base(const cloudVMContract& c, const std::string& port = "8000") {
  return {"create", "--name", kName, "--restart", "no", "--label", "olvenray.plan=" + std::string(64, 'b'),
          "--label", "olvenray.runtime=" + deviceagent::cloudRuntimeDigest(c).value(), "--gpus", "all", "-p",
          "127.0.0.1:" + port + ":8000", "vllm/vllm-openai:v0.9.2", "--model", "org/m-7b", "--revision",
          std::string(40, 'c'), "--served-model-name", "m-7b", "--max-model-len"};
}

TEST(CloudDockerArgs, ContractVariantsTable) {
  // Removes any port override so the publish argument uses host port 8000, matching Base's
  // default.
  testing_support::ScopedEnv port("OLVENRAY_TEST_CLOUD_RUNTIME_PORT", std::nullopt);
  struct Case {
    const char* name;
    std::function<void(base::json::Value&)> change;
    std::vector<std::string> tail;  // from the "--max-model-len" value on
  };
  // "--quantization" is always passed, even with an empty value. The memory share is printed as
  // the shortest text that reads back to the same double: 0.1 + 0.2 gives "0.30000000000000004",
  // 9e-05 switches to exponent form, and 0.0001 stays plain. Any tool parser adds
  // "--enable-auto-tool-choice"; only llama3_json also adds the in-container chat template path.
  const std::vector<Case> cases = {
      {"defaults", {}, {"8192", "--quantization", "", "--gpu-memory-utilization", "0.9"}},
      {"quantization and a long context",
       [](base::json::Value& c) {
         c["inputs"]["runtime_settings"]["quantization"] = "awq";
         c["inputs"]["runtime_settings"]["max_model_len"] = 131072;
       },
       {"131072", "--quantization", "awq", "--gpu-memory-utilization", "0.9"}},
      {"shortest float", Settings("gpu_memory_utilization", 0.1 + 0.2),
       {"8192", "--quantization", "", "--gpu-memory-utilization", "0.30000000000000004"}},
      {"exponent below 0.0001", Settings("gpu_memory_utilization", 9e-05),
       {"8192", "--quantization", "", "--gpu-memory-utilization", "9e-05"}},
      {"plain at 0.0001", Settings("gpu_memory_utilization", 0.0001),
       {"8192", "--quantization", "", "--gpu-memory-utilization", "0.0001"}},
      {"another tool parser", Settings("tool_call_parser", "hermes"),
       {"8192", "--quantization", "", "--gpu-memory-utilization", "0.9", "--enable-auto-tool-choice",
        "--tool-call-parser", "hermes"}},
      {"llama3_json", Settings("tool_call_parser", "llama3_json"),
       {"8192", "--quantization", "", "--gpu-memory-utilization", "0.9", "--enable-auto-tool-choice",
        "--tool-call-parser", "llama3_json", "--chat-template", "/tmp/olvenray-tool-template.jinja"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cloudVMContract contract = Contract(c.change);
    // A failed build stops this case, because dereferencing args below would be invalid.
    auto args = deviceagent::cloudDockerArgs(contract);
    ASSERT_TRUE(args.ok()) << base::Text(args.error());
    std::vector<std::string> want = Base(contract);
    // The expected list is the shared prefix with this case's tail appended after the
    // "--max-model-len" flag.
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*args, want);
  }
}

// Every refusal must happen before any docker process runs: the FakeDocker records each call, and
// the final check expects none from either entry point.
TEST(CloudDockerArgs, IncompleteSettingsRunNoDocker) {
  cloud_test::FakeDocker docker;
  struct Case {
    const char* name;
    std::function<void(base::json::Value&)> change;
    std::string error;
  };
  // The memory share must lie strictly between 0 and 1, and a missing share counts as incomplete.
  // An image starting with "--" gets its own message, since docker would read it as an option.
  const std::vector<Case> cases = {
      {"memory share of 1", Settings("gpu_memory_utilization", 1), kIncomplete},
      {"memory share of 0", Settings("gpu_memory_utilization", 0), kIncomplete},
      {"negative memory share", Settings("gpu_memory_utilization", -0.5), kIncomplete},
      {"no memory share", [](base::json::Value& c) { c["inputs"]["runtime_settings"].erase("gpu_memory_utilization"); },
       kIncomplete},
      {"context of 0", Settings("max_model_len", 0), kIncomplete},
      {"no image", [](base::json::Value& c) { c["inputs"]["runtime_image"] = ""; }, kIncomplete},
      {"no repository", [](base::json::Value& c) { c["inputs"]["model_source"]["repository"] = ""; }, kIncomplete},
      {"no model id", [](base::json::Value& c) { c["inputs"]["model_id"] = ""; }, kIncomplete},
      {"image read as an option", [](base::json::Value& c) { c["inputs"]["runtime_image"] = "--privileged"; },
       "invalid approved runtime image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Text(deviceagent::cloudDockerArgs(Contract(c.change)).error()), c.error);
    // prepareCloudRuntime must fail with the same text as cloudDockerArgs, showing the check
    // happens before inspect or create.
    EXPECT_EQ(base::Text(deviceagent::prepareCloudRuntime(base::Context::Background(), Contract(c.change))), c.error);
  }
  EXPECT_TRUE(docker.Calls().empty());
}

// The digest is the SHA-256 hex of the inputs written as compact JSON, keys in the fixed order
// shown here rather than sorted, with no spaces.
TEST(CloudRuntimeDigest, CompactInputsInTheirOrder) {
  const std::string text =
      R"({"target_ref":"ec2:i-0abc123def4567890","target_kind":"gpu_vm","aws_account_id":"123456789012",)"
      R"("region":"eu-central-1","model_id":"m-7b","runtime_image":"vllm/vllm-openai:v0.9.2",)"
      R"("model_source":{"repository":"org/m-7b","revision":")" + std::string(40, 'c') + R"("},)"
      R"("runtime_settings":{"max_model_len":8192,"quantization":"","gpu_memory_utilization":0.9,)"
      R"("tool_call_parser":""}})";
  EXPECT_EQ(deviceagent::cloudRuntimeDigest(Contract()).value(), base::Sha256Hex(text));

  // Tiny shares in exponent form, markup characters escaped.
  auto tiny = Contract([](base::json::Value& c) {
    c["inputs"]["runtime_settings"]["gpu_memory_utilization"] = 1e-7;
    c["inputs"]["runtime_image"] = "a<b>&c";
  });
  std::string tiny_text = text;
  // Swaps the 3 characters "0.9" for "1e-7"; the 23 on the next line is the length of
  // "vllm/vllm-openai:v0.9.2".
  tiny_text.replace(tiny_text.find("0.9,"), 3, "1e-7");
  tiny_text.replace(tiny_text.find("vllm/vllm-openai:v0.9.2"), 23, R"(a\u003cb\u003e\u0026c)");
  EXPECT_EQ(deviceagent::cloudRuntimeDigest(tiny).value(), base::Sha256Hex(tiny_text));

  // Only the inputs count.
  testing_support::CloudContractSpec other;
  other.plan_digest = std::string(64, 'e');
  other.session_id = "other";
  other.generation = 9;
  // Plan digest, session and generation sit outside the inputs, so changing them leaves the digest
  // alone, while a one-step change of max_model_len (8192 to 8193) changes it.
  EXPECT_EQ(deviceagent::cloudRuntimeDigest(Contract({}, other)).value(), deviceagent::cloudRuntimeDigest(Contract()).value());
  EXPECT_NE(deviceagent::cloudRuntimeDigest(Contract(Settings("max_model_len", 8193))).value(),
            deviceagent::cloudRuntimeDigest(Contract()).value());
}

// Runs prepareCloudRuntime against the fake docker with the published host port forced through
// OLVENRAY_TEST_CLOUD_RUNTIME_PORT. Members initialise in declaration order, so port must stay
// above port_env, which reads it. The default argument picks a fresh free loopback port for each
// bench.
struct ContainerBench {
  explicit ContainerBench(std::string published = std::to_string(testing_support::FreeLoopbackPort()))
      : port(std::move(published)) {}
  cloud_test::FakeDocker docker;
  std::string port;
  testing_support::ScopedEnv port_env{"OLVENRAY_TEST_CLOUD_RUNTIME_PORT", port};

  base::Error Prepare(const cloudVMContract& c) {
    return deviceagent::prepareCloudRuntime(base::Context::Background(), c);
  }
  // True only when GET /health on the runtime base answers 200 within 5 seconds; a connection
  // error or any other status counts as not serving.
  bool Serving() const {
    base::HttpRequest req;
    req.url = deviceagent::cloudRuntimeBase() + "/health";
    auto resp = base::HttpClient(base::HttpClientOptions{std::chrono::seconds(5)}).Do(base::Context::Background(), req);
    return resp.ok() && resp->status == 200;
  }
};

TEST(CloudContainer, CreatedLabelledAndStarted) {
  ContainerBench b;
  const cloudVMContract c = Contract();
  ASSERT_EQ(b.Prepare(c), nullptr);
  auto calls = b.docker.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first call reads only the runtime label, which is how prepare decides between create,
  // reuse and refusal.
  EXPECT_THAT(calls[0], ElementsAre("inspect", "--format", R"({{ index .Config.Labels "olvenray.runtime" }})", kName));
  EXPECT_EQ(calls[1], *deviceagent::cloudDockerArgs(c));
  EXPECT_THAT(calls[2], ElementsAre("start", kName));
  auto container = b.docker.Container(kName);
  ASSERT_TRUE(container);
  EXPECT_EQ((*container)["labels"]["olvenray.plan"], std::string(64, 'b'));
  EXPECT_EQ((*container)["labels"]["olvenray.runtime"], deviceagent::cloudRuntimeDigest(c).value());
  EXPECT_EQ((*container)["publish"], "127.0.0.1:" + b.port + ":8000");
  // Without the llama3_json parser nothing is copied into the container.
  EXPECT_TRUE((*container)["files"].empty());
  EXPECT_TRUE(b.Serving());

  // stopCloudRuntime takes the agent id and derives the container name from it, asking docker for
  // a 10-second grace period.
  deviceagent::stopCloudRuntime("agent-1");
  EXPECT_THAT(b.docker.Calls().back(), ElementsAre("stop", "--time", "10", kName));
  EXPECT_FALSE(b.docker.Running(kName));
  EXPECT_FALSE(b.Serving());
}

// With llama3_json the template is copied between create and start, from a host temporary file
// whose name carries a varying part and which is deleted once copied.
TEST(CloudContainer, ToolTemplateCopiedBeforeTheFirstStart) {
  ContainerBench b;
  ASSERT_EQ(b.Prepare(Contract(Settings("tool_call_parser", "llama3_json"))), nullptr);
  EXPECT_THAT(b.docker.Commands(), ElementsAre("inspect", "create", "cp", "start"));
  const auto cp = b.docker.Calls()[2];
  ASSERT_EQ(cp.size(), 3u);
  const std::string host_file = cp[1];
  EXPECT_THAT(std::filesystem::path(host_file).filename().string(),
              ::testing::MatchesRegex("olvenray-tool-template-.*\\.jinja"));
  EXPECT_EQ(cp[2], std::string(kName) + ":/tmp/olvenray-tool-template.jinja");
  EXPECT_FALSE(std::filesystem::exists(host_file));  // removed after the copy

  auto copied = (*b.docker.Container(kName))["files"]["/tmp/olvenray-tool-template.jinja"].get<std::string>();
  auto published = base::ReadFile(OLVENRAY_TOOL_TEMPLATE_FILE);
  ASSERT_TRUE(published.ok());
  EXPECT_EQ(copied, *published);
  // Pinning the size makes any change to the published template file show up here.
  EXPECT_EQ(copied.size(), 5255u);
  // The template compiled into the agent must equal the published file byte for byte.
  EXPECT_EQ(std::string(deviceagent::llamaToolChatTemplate()), *published);
}

// Reuse: the second prepare finds a container whose runtime label matches and starts it without
// creating. An empty tool_call_parser equals the default, so the digest is unchanged. The plan
// label keeps the first plan's value because the container is not rebuilt.
TEST(CloudContainer, EqualInputsReuseTheContainer) {
  ContainerBench b;
  ASSERT_EQ(b.Prepare(Contract()), nullptr);
  deviceagent::stopCloudRuntime("agent-1");
  // A new plan and session with the same inputs starts the same container.
  testing_support::CloudContractSpec next;
  next.plan_digest = std::string(64, 'd');
  next.session_id = "session-2";
  next.generation = 2;
  ASSERT_EQ(b.Prepare(Contract(Settings("tool_call_parser", ""), next)), nullptr);
  // The expected order is inspect, create, start, stop, inspect, start, with no second create.
  EXPECT_THAT(b.docker.Commands(), ElementsAre("inspect", "create", "start", "stop", "inspect", "start"));
  EXPECT_EQ((*b.docker.Container(kName))["labels"]["olvenray.plan"], std::string(64, 'b'));
  EXPECT_TRUE(b.docker.Running(kName));
  // Starting a running container again is no failure.
  ASSERT_EQ(b.Prepare(Contract()), nullptr);
}

// Refusal leaves the existing container untouched. Each case expects Prepare to make exactly one
// call, the inspect, and the container's recorded state to stay equal to what it was before.
TEST(CloudContainer, ContainersMadeForOtherInputsAreRefusedAndLeftAlone) {
  constexpr const char* kOther =
      "existing container belongs to another plan; review its removal before replacing it";
  struct Case {
    const char* name;
    std::function<void(ContainerBench&)> setup;
  };
  const std::vector<Case> cases = {
      {"other inputs", [](ContainerBench& b) { ASSERT_EQ(b.Prepare(Contract(Settings("max_model_len", 4096))), nullptr); }},
      {"made by hand without the label",
       [](ContainerBench& b) {
         base::ProcessSpec cmd;
         cmd.path = deviceagent::dockerProgram();
         // Creates the container directly through the docker program with no labels, so the
         // inspect finds an empty runtime label.
         cmd.args = {"create", "--name", kName, "-p", "127.0.0.1:" + b.port + ":8000", "img"};
         auto res = base::RunProcess(base::Context::Background(), cmd);
         ASSERT_TRUE(res.ok() && res->exit_code == 0);
       }},
      {"docker says another digest", [](ContainerBench& b) { b.docker.Script("inspect-output", "0123\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerBench b;
    c.setup(b);
    // Calls made by the setup are counted so only Prepare's calls are measured.
    const size_t before = b.docker.Calls().size();
    const auto container = b.docker.Container(kName);
    EXPECT_EQ(base::Text(b.Prepare(Contract())), kOther);
    auto calls = b.docker.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()[0], "inspect");
    EXPECT_EQ(b.docker.Container(kName), container);
  }
}

TEST(CloudContainer, DockerFailuresTable) {
  struct Case {
    const char* name;
    std::function<void(ContainerBench&)> setup;
    std::string error;
    std::vector<std::string> commands;
  };
  const cloudVMContract c = Contract();
  // A failing docker step surfaces as "docker <command>: exit status N", and the steps after it
  // are not run.
  const std::vector<Case> cases = {
      {"create fails", [](ContainerBench& b) { b.docker.Script("fail-create", "125"); }, "docker create: exit status 125",
       {"inspect", "create"}},
      {"start fails", [](ContainerBench& b) { b.docker.Script("fail-start", "1"); }, "docker start: exit status 1",
       {"inspect", "create", "start"}},
      {"docker claims a container that is not there",
       [&c](ContainerBench& b) { b.docker.Script("inspect-output", deviceagent::cloudRuntimeDigest(c).value() + "\n"); },
       "docker start: exit status 1", {"inspect", "start"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContainerBench b;
    tc.setup(b);
    EXPECT_EQ(base::Text(b.Prepare(c)), tc.error);
    EXPECT_EQ(b.docker.Commands(), tc.commands);
  }
  // The template copy failing fails the preparation.
  ContainerBench b;
  b.docker.Script("fail-cp", "1");
  // A failing template copy fails the whole preparation with the cp's status.
  EXPECT_EQ(base::Text(b.Prepare(Contract(Settings("tool_call_parser", "llama3_json")))), "docker cp: exit status 1");
  // Something else holds the published port.
  testing_support::LocalHttpServer holder;
  ContainerBench taken(std::to_string(holder.port()));
  // With the host port already held by another listener, the fake's start fails with status 1.
  EXPECT_EQ(base::Text(taken.Prepare(c)), "docker start: exit status 1");
}

TEST(CloudContainer, SessionEndBoundsThePreparation) {
  ContainerBench b;
  // The fake's create hangs, so only the deadline can end the preparation.
  b.docker.Script("hang-create", "");
  testing_support::CloudContractSpec spec;
  // Far enough ahead for the inspection before the hung create on a busy
  // machine. Ended by the session's end (a hung docker that outlived it
  // would fail with its own exit status).
  spec.stop_at = base::FormatRFC3339Nano(std::chrono::system_clock::now() + 5s);
  // The contract's stop_at bounds the preparation; the error must be a deadline error, not a
  // docker exit status.
  base::Error err = b.Prepare(Contract({}, spec));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << base::Text(err);
  EXPECT_THAT(b.docker.Commands(), ElementsAre("inspect", "create"));
}

TEST(CloudContainer, StoppingWhatIsNotThereDoesNothing) {
  cloud_test::FakeDocker docker;
  // Stopping is attempted even for an agent with no container: exactly one stop is issued, and
  // nothing is created.
  deviceagent::stopCloudRuntime("nobody");
  EXPECT_THAT(docker.Calls(), ElementsAre(ElementsAre("stop", "--time", "10", "olvenray-vm-nobody")));
  EXPECT_FALSE(docker.Container("olvenray-vm-nobody"));
}

}  // namespace
