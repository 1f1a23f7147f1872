// The built app's coding-tool menu starts team setup for Claude Code against
// the simulated service and the session's keychain; the project's settings
// then name the app's own "--team-key", which hands out the stored access.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/keychain/keychain.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/tests/client_test_support.h"
#include "testing/client_setup.h"
#include "testing/run_program.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ClientCredentialService;
using testing_support::ServiceSim;
using testing_support::TeamSetupService;

TEST(TeamSetupE2E, ClaudeCodeFromTheMenu) {
  const fs::path dir = setupapp_test::FreshTestDir("team-e2e");
  const fs::path home = dir / "home", project = dir / "project";
  fs::create_directories(project);
  const fs::path state = home / "Library/Application Support/olvenray-device-agent/state.json";
  fs::create_directories(state.parent_path());
  ASSERT_EQ(base::WriteFileAtomic(state.string(), R"({"device_id":"d","agent_token":"t"})", 0600), nullptr);

  ServiceSim sim;
  ClientCredentialService credentials(sim);
  TeamSetupService team(sim, credentials);
  // A grant of this process's own, as the tests share the session's keyring.
  const std::string grant = *base::NewUUID();
  const std::string code = "ol_team_setup_e2e";
  team.AcceptCode(code, "claude_code", "org-coder", grant);

  auto env = setupapp_test::AppEnvironment(home, sim);
  const fs::path script = dir / "script.json", transcript = dir / "transcript.jsonl";
  std::ofstream(script) << json::array({{{"click", "Connect coding tools"}},
                                        {{"select", "Organisation model \u2014 Claude Code"}},
                                        {{"click", "Continue"}},
                                        {{"type", code}, {"field", 0}},
                                        {{"click", "Choose project"}},
                                        {{"folder", project.string()}},
                                        {{"click", "OK"}},
                                        {{"key", "escape"}}})
                              .dump();
  env["OLVENRAY_WINDOW_SCRIPT"] = script.string();
  env["OLVENRAY_WINDOW_TRANSCRIPT"] = transcript.string();
  auto ran = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {}, env, dir.string());
  EXPECT_EQ(ran.status, 0) << ran.err;

  std::vector<json> alerts;
  std::ifstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    json l = json::parse(line);
    EXPECT_NE(l["event"], "step_error") << line;
    EXPECT_NE(l["event"], "script_exhausted") << line;
    if (l["event"] == "alert") alerts.push_back(l);
  }
  ASSERT_EQ(alerts.size(), 3u);  // the menu, the code, the result
  EXPECT_EQ(alerts[1]["message"], "Connect to your organisation\u2019s model");
  EXPECT_EQ(alerts[2]["message"], "Organisation model configured");
  EXPECT_EQ(alerts[2]["informative"],
            "Restart Claude Code in project. Access renews from Keychain and remains revocable by your organisation.");

  // The settings name the app that wrote them; the key helper they name
  // hands out the stored access token.
  const json settings = json::parse(*base::ReadFile((project / ".claude/settings.local.json").string()));
  EXPECT_EQ(settings["apiKeyHelper"], "\"" + setupapp_test::BundledSetup() + "\" --team-key " + grant);
  EXPECT_EQ(settings["model"], "org-coder");
  auto key = setupapp_test::RunProgram(setupapp_test::BundledSetup(), {"--team-key", grant}, env, dir.string());
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out, credentials.Current(grant).access + "\n");

  (void)keychain::UserKeychain()->Delete(teamQuery(grant));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace setupapp
