/*
 * Runs the team connect flow: showTeamSetup gets a code, checks its form, asks for a project
 * folder and reads that project's settings file before the code is redeemed. exchangeTeamCode
 * posts the code and refuses a reply missing a credential field or naming another client;
 * configureTeamCredential then stores the credential and runs ConfigureClient under the grant's
 * lock. ConfigureClient rewrites the client's one settings file and returns the text of the final
 * alert, which also carries any failure.
 */
#include "setup-app/clients/team_setup.h"

#include "base/files.h"
#include "platform/system/process.h"
#include "platform/window/window.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/opencode/opencode_project.h"
#include "setup-app/clients/pi/pi_configuration.h"
#include "setup-app/clients/credentials/credential_lock.h"
#include "setup-app/clients/settings.h"
#include "setup-app/clients/setup_code.h"
#include "setup-app/clients/start_lines.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// Cap handed to acceptableSetupCode, counted in decoded characters rather than bytes.
constexpr size_t kTeamCodeLimit = 179;  // characters

const char* const kBadCode = "Enter a current team setup code.";
const char* const kNotApproved = "This code is not approved for the selected client.";
const char* const kIncomplete = "Olvenray returned incomplete team access.";
const char* const kInvalidAccess = "Invalid team access.";
// Shown for any failure other than ClaudeSetupFailure, so the exception's own text never reaches
// the alert.
const char* const kFallback = "Existing settings were preserved.";

// The one settings file each client's team configuration rewrites.
std::string SettingsFile(const std::string& client, const std::string& project) {
  // Any other client id falls through to the .vscode file, the one the pi branch of
  // ConfigureClient writes.
  if (client == "claude_code") return base::JoinPath(project, ".claude/settings.local.json");
  if (client == "opencode") return base::JoinPath(project, "opencode.json");
  return base::JoinPath(project, ".vscode/settings.json");
}

base::json::Value ReadSettings(const std::string& client, const std::string& file) {
  // Only opencode has its own reader; the .vscode file is read and refused as a claude_code
  // settings file would be.
  return client == "opencode" ? readOpenCodeSettings(file) : readClaudeSettings(file);
}

using base::json::StringMember;

// Points the project's client at the organisation's model and returns what
// the owner is told. The settings file is read here, after the exchange, so
// an edit the owner saved meanwhile is kept in what is written.
std::string ConfigureClient(const base::json::Value& reply, const std::string& client, const std::string& project,
                            const TeamSetup& setup) {
  const std::string* grant = StringMember(reply, "grant_id");
  // The grant and model are read again because configure gets only the reply; exchangeTeamCode
  // checked the grant but not the model.
  const std::string* model = StringMember(reply, "model");
  // A model with a control character could not be written into any of the
  // client's files or launch lines whole.
  if (grant == nullptr || model == nullptr || holdsControlCharacter(*model)) throw ClaudeSetupFailure(kIncomplete);
  const std::string file = SettingsFile(client, project);
  if (client == "claude_code") {
    // Read, merge and save happen in one step after the exchange; saveClaudeSettings replaces the
    // file by a single rename.
    saveClaudeSettings(teamClaudeSettings(readClaudeSettings(file), *grant, *model, setup.executable), file);
    return "Restart Claude Code in " + base::Basename(project) +
           ". Access renews from Keychain and remains revocable by your organisation.";
  }
  if (client == "opencode") {
    saveOpenCodeSettings(teamOpenCodeSettings(readOpenCodeSettings(file), *model), file);
    return "OpenCode is configured for this project. Credentials stay in Keychain. Start it in a terminal:\n\n" +
           pastedStartLines(project, setup.executable, kTeamOpenCodeMode, {*grant});
  }
  // Reads the VS Code settings itself.
  configurePiVSCode(project, piDirectory(*grant), setup.executable, *grant, *model, true);
  // The pi start line carries both grant and model as quoted words after the team pi mode.
  return "Close the existing Pi tab and run Pi: Open in VS Code for this project. Credentials stay in Keychain. To "
         "start Pi in a terminal:\n\n" +
         pastedStartLines(project, setup.executable, kTeamPiMode, {*grant, *model});
}

}  // namespace

TeamSetup thisAppsTeamSetup() {
  TeamSetup s;
  s.executable = platform::SelfExecutable();
  s.tools = defaultCodingTools();
  s.credentials = defaultCredentialServices();
  return s;
}

bool acceptableTeamCode(const std::string& code) {
  // A team code must start with ol_team_setup_ and stay within kTeamCodeLimit characters.
  return acceptableSetupCode(code, "ol_team_setup_", kTeamCodeLimit);
}

void configureTeamCredential(const std::string& grant, const std::string& token, const std::string& refresh,
                             const std::string& expiry, const std::function<void()>& configure,
                             const CredentialServices& credentials) {
  // The lock's file is named after the grant, so the grant is checked first.
  if (!isUUID(grant)) throw ClaudeSetupFailure(kInvalidAccess);
  // Storing and configuring run inside one lock named for the grant, so holders of the same
  // grant's lock take turns; if configure throws, the credential already stored stays.
  withCredentialLock(
      "team", grant,
      [&] {
        storeTeamCredential(*credentials.keychain, grant, token, refresh, expiry, std::nullopt);
        configure();
      },
      credentials.lockTimeout, credentials.lockDirectory);
}

base::json::Value exchangeTeamCode(const std::string& code, const std::string& expectedClient,
                                   const TeamConfigure& configure, const TeamSetup& setup) {
  ClaudeTransport transport;
  transport.timeouts = setup.transport;
  const base::json::Value reply = transport.post("/team-client/v1/exchange", "", base::json::Value{{"code", code}});
  const std::string* client = StringMember(reply, "client_id");
  const std::string* grant = StringMember(reply, "grant_id");
  const std::string* token = StringMember(reply, "token");
  const std::string* refresh = StringMember(reply, "refresh_token");
  const std::string* expiry = StringMember(reply, "access_expires_at");
  // Any missing field, or a client id other than the one asked for, stops here with kNotApproved
  // before anything is stored or written.
  if (client == nullptr || *client != expectedClient || grant == nullptr || token == nullptr || refresh == nullptr ||
      expiry == nullptr) {
    throw ClaudeSetupFailure(kNotApproved);
  }
  configureTeamCredential(*grant, *token, *refresh, *expiry, [&] { configure(reply); }, setup.credentials);
  return reply;
}

void showTeamSetup(window::Backend& backend, const std::string& client, const std::optional<std::string>& supplied,
                   const TeamSetup& setup) {
  window::AlertSpec result;
  try {
    // For opencode the tool is looked up first and its result dropped, so a lookup that throws
    // ends the flow before a code is asked for or spent.
    if (client == "opencode") (void)openCodeExecutable(setup.tools);
    std::optional<std::string> code = supplied;
    if (!code) {
      code = askSetupCode(backend, "Connect to your organisation\u2019s model",
                          "Paste the five-minute code assigned to you in Olvenray. The organisation infrastructure "
                          "key is never installed on this Mac.");
      // Cancel ends the flow with no result alert.
      if (!code) return;
    }
    // Trimmed again because a supplied code never went through askSetupCode.
    const std::string trimmed = trimWhitespaceAndNewlines(*code);
    // A malformed code is refused before the folder dialog and before the service sees it.
    if (!acceptableTeamCode(trimmed)) throw ClaudeSetupFailure(kBadCode);
    std::optional<std::string> project = backend.ChooseFolder(window::FolderRequest{});
    if (!project || project->empty()) return;

    // The settings are read before the code is spent, so a file that cannot
    // be read costs the owner no code.
    (void)ReadSettings(client, SettingsFile(client, *project));

    // The lambda runs inside configureTeamCredential; its text becomes the alert's informative
    // line only if configuring succeeds.
    exchangeTeamCode(
        trimmed, client,
        [&](const base::json::Value& reply) { result.informative = ConfigureClient(reply, client, *project, setup); },
        setup);
    result.message = "Organisation model configured";
  } catch (const ClaudeSetupFailure& f) {
    result.message = "Team setup did not finish";
    result.informative = f.message;
  } catch (const std::exception&) {
    result.message = "Team setup did not finish";
    result.informative = kFallback;
  }
  // One alert ends every path except the two quiet returns above.
  backend.RunAlert(result);
}

void showTeamSetup(const std::string& client, const std::optional<std::string>& code) {
  if (window::Backend* b = window::Current()) showTeamSetup(*b, client, code, thisAppsTeamSetup());
}

}  // namespace setupapp
