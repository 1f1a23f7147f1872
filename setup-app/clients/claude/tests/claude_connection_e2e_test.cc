// The built app connects a project's Claude Code from the coding-tool menu,
// against the simulated service and the session's keychain, with the
// stand-in claude installed in a temporary home; the key helper command it
// writes then hands Claude Code its token, and the refresh item rewrites the
// model when the approved plan changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/keychain/keychain.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/settings.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "testing/run_program.h"
#include "testing/client_setup.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::ClientSetupService;
using testing_support::ServiceSim;

// The device id and agent token written into the agent's state file in SetUp. setup_ is built with
// the same pair, so the app and the simulated setup service agree on them.
const std::string kDevice = "7d3e4f10-2b6a-4c1d-9e8f-0a1b2c3d4e5f";
const std::string kAgentToken = "agent-token-e2e";
// The one-time code typed into the setup-code field. AcceptCode registers it before the first run.
const std::string kCode = "olh_setup_e2e";

class ClaudeConnectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setupapp_test::FreshTestDir("claude-e2e");
    home_ = dir_ / "home";
    project_ = dir_ / "My Project";
    fs::create_directories(project_);
    // Written atomically with mode 0600 under the temporary home's Application Support folder.
    const fs::path state = home_ / "Library/Application Support/olvenray-device-agent/state.json";
    fs::create_directories(state.parent_path());
    ASSERT_EQ(base::WriteFileAtomic(
                  state.string(), R"({"device_id":")" + kDevice + R"(","agent_token":")" + kAgentToken + R"("})", 0600),
              nullptr);
    fs::create_directories(home_ / ".local/bin");
    fs::create_symlink(testing_support::BuildDir() + "/testing/fake-claude/bin/claude", home_ / ".local/bin/claude");
    env_ = setupapp_test::AppEnvironment(home_, sim_);
  }
  void TearDown() override {
    // Removes every grant issued during the test from the user keychain, ignoring failures, so
    // repeated runs leave no items behind.
    for (const auto& issued : setup_.IssuedGrants()) (void)keychain::UserKeychain()->Delete(deviceQuery(issued.grant));
    fs::remove_all(dir_);
  }

  // Runs the app with the script; returns its transcript.
  std::vector<json> RunApp(const std::vector<json>& steps) {
    // The script and transcript paths reach the app through the two environment variables. The old
    // transcript is removed first so lines from the earlier run in the same test are never read
    // back.
    const fs::path script = dir_ / "script.json", transcript = dir_ / "transcript.jsonl";
    fs::remove(transcript);
    std::ofstream(script) << json(steps).dump();
    auto env = env_;
    env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
    env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
    ran_ = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {}, env, dir_.string());
    std::vector<json> lines;
    std::ifstream in(transcript);
    // Every transcript line must be JSON, since json::parse throws otherwise and fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  static std::vector<json> Events(const std::vector<json>& lines, const std::string& event) {
    std::vector<json> out;
    for (const json& l : lines)
      if (l["event"] == event) out.push_back(l);
    return out;
  }

  fs::path dir_, home_, project_;
  std::map<std::string, std::string> env_;
  ServiceSim sim_;
  // These members are built from sim_ and credentials_. Declaration order guarantees those already
  // exist, so moving them would break construction.
  ClientCredentialService credentials_{sim_};
  ClientSetupService setup_{sim_, credentials_, kDevice, kAgentToken};
  setupapp_test::Ran ran_;
};

TEST_F(ClaudeConnectionE2E, ConnectFromTheMenuThenRefresh) {
  // Registers the code with qwen3-coder as the approved model before the app runs.
  setup_.AcceptCode(kCode, "qwen3-coder", ClientSetupService::Compatibility("qwen3-coder"));
  auto lines = RunApp({{{"click", "Connect coding tools"}},
                       {{"select", "Model on this Mac \u2014 Claude Code"}},
                       {{"click", "Continue"}},
                       {{"click", "I have a setup code"}},
                       {{"type", kCode + "\n"}, {"field", "One-time setup code"}},
                       {{"click", "Choose project"}},
                       {{"folder", project_.string()}},
                       {{"click", "Connect"}},
                       {{"click", "OK"}},
                       {{"key", "escape"}}});
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  EXPECT_TRUE(Events(lines, "step_error").empty());
  EXPECT_TRUE(Events(lines, "script_exhausted").empty());
  auto alerts = Events(lines, "alert");
  // A successful connect shows five alerts. The fourth starts its informative text with the
  // project folder's name, and the last confirms the connection.
  ASSERT_EQ(alerts.size(), 5u);
  EXPECT_EQ(alerts[3]["informative"].get<std::string>().rfind("Project: My Project\n", 0), 0u);
  EXPECT_EQ(alerts[4]["message"], "Claude Code connected");

  ASSERT_EQ(setup_.IssuedGrants().size(), 1u);
  const std::string grant = setup_.IssuedGrants()[0].grant;
  const std::string settingsPath = (project_ / ".claude/settings.local.json").string();
  auto written = base::ReadFile(settingsPath);
  ASSERT_TRUE(written.ok());
  auto settings = json::parse(*written);
  // Exactly what Claude Code reads, nothing of ours besides.
  EXPECT_EQ(settings, json::parse(R"({
    "apiKeyHelper": "\")" + std::string(kInstalledSetupExecutable) + R"(\" --claude-key )" + grant + R"(",
    "env": {
      "ANTHROPIC_API_KEY": "",
      "ANTHROPIC_AUTH_TOKEN": "",
      "ANTHROPIC_BASE_URL": "https://)" + testing_support::ServiceHost() + R"(/device-client",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL": "qwen3-coder",
      "ANTHROPIC_DEFAULT_OPUS_MODEL": "qwen3-coder",
      "ANTHROPIC_DEFAULT_SONNET_MODEL": "qwen3-coder",
      "ANTHROPIC_MODEL": "qwen3-coder",
      "API_TIMEOUT_MS": "135000",
      "CLAUDE_CODE_API_KEY_HELPER_TTL_MS": "240000",
      "CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT": "0",
      "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "0",
      "CLAUDE_CODE_MAX_CONTEXT_TOKENS": "32768",
      "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "4096",
      "CLAUDE_CODE_SUBAGENT_MODEL": "qwen3-coder",
      "MAX_THINKING_TOKENS": "0"
    },
    "model": "qwen3-coder"
  })"));

  // Claude Code runs the key helper command as written: the app, from where
  // it is installed, prints the grant's current access token.
  const std::string helper = settings["apiKeyHelper"];
  // The installed executable path is quoted in the helper command, so a path containing spaces
  // still runs as one word.
  const std::string quoted = "\"" + std::string(kInstalledSetupExecutable) + "\"";
  ASSERT_EQ(helper.rfind(quoted + " --claude-key ", 0), 0u);
  fs::create_directories(dir_ / "helper");
  // Runs from an empty helper folder rather than the project. The output must be exactly the
  // grant's current access token followed by a newline.
  auto key = setupapp_test::RunProgram(kInstalledSetupExecutable, {"--claude-key", grant}, env_,
                                       (dir_ / "helper").string());
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out, credentials_.Current(grant).access + "\n");

  // The approved plan changes; the refresh item rewrites model and limits.
  credentials_.SetCompatibility(grant, ClientSetupService::Compatibility("llama-70b", "claude_code", 4096));
  // The refresh picks the same project folder and types no setup code. The grant is read back from
  // the key helper already in the settings file.
  lines = RunApp({{{"click", "Connect coding tools"}},
                  {{"select", "Refresh connected Claude Code project"}},
                  {{"click", "Continue"}},
                  {{"folder", project_.string()}},
                  {{"click", "OK"}},
                  {{"key", "escape"}}});
  EXPECT_EQ(ran_.status, 0) << ran_.err;
  alerts = Events(lines, "alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1]["message"], "Claude Code model settings updated");
  auto refreshed = json::parse(*base::ReadFile(settingsPath));
  EXPECT_EQ(refreshed["model"], "llama-70b");
  EXPECT_EQ(refreshed["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL"], "llama-70b");
  // With a 4096-token context window in the new compatibility, the output cap is expected as 1024.
  EXPECT_EQ(refreshed["env"]["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "4096");
  EXPECT_EQ(refreshed["env"]["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "1024");
  // The key helper stays byte for byte the same, so the refreshed project still authorises with
  // the same grant.
  EXPECT_EQ(refreshed["apiKeyHelper"], helper);
}

}  // namespace
}  // namespace setupapp
