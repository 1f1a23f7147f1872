/*
 * Builds a throwaway workspace, runs Claude Code headlessly there with a sandboxed copy of a
 * project's settings and a fixed prompt, then judges the run. verifyClaudeClient writes a nonce
 * file and a calculator whose add subtracts. It launches the child with its stream-json events
 * going to result.json, then passes that transcript to validateClaudeWorkflow. That function walks
 * the events line by line, then checks the left-behind files through validatePromisedFiles. Every
 * rejection is a ClaudeSetupFailure thrown through Fail, and a stage is reported only after its
 * check returns, with the arithmetic and optional compaction checks coming after the workflow
 * check.
 */
#include "setup-app/clients/claude/claude_verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/utf8.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/child_process.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

using base::json::Value;

// A transcript this large or larger is refused before it is parsed.
constexpr size_t kTranscriptLimit = 8 * 1024 * 1024;

// Sits between the workspace path and the test command when verifyClaudeClient assembles the
// prompt. The files, evidence.json rows and test coverage it asks for are exactly what
// validatePromisedFiles and validateClaudeWorkflow later demand, so changing one side without the
// other makes every run fail.
constexpr const char* kPromptMiddle =
    ". Read check.txt using Read and report its exact contents. Read calculator.py and fix add using Edit to return "
    "a + b. Write history.py with a zero-argument CalculationHistory constructor, a public entries list, and "
    "add(operation, operands, result). Each entry must be a dictionary with exactly operation, operands, and "
    "result, preserving the supplied values. Retain only the latest 10 entries in insertion order, oldest first; "
    "no extra fields. Write test_calculator.py with at least six unittest tests covering positive, negative and "
    "zero addition plus history fields and its 10-entry limit. Write a non-empty README.md. Write evidence.json as "
    "{\"requirements\":[{\"id\":\"calculator\",\"status\":\"implemented\",\"file\":\"calculator.py\",\"proof\":"
    "\"...\"},{\"id\":\"history\",\"status\":\"tested\",\"file\":\"history.py\",\"proof\":\"...\"},{\"id\":"
    "\"readme\",\"status\":\"verified\",\"file\":\"README.md\",\"proof\":\"...\"}]}. Run this exact Bash command: ";
constexpr const char* kPromptEnd =
    ". Report its actual output and the nonce. Do not use other tools or modify existing project files.";

// The planted bug: add subtracts, so the run passes the final comparison with kCorrectedCalculator
// only if an Edit really changed this function.
constexpr const char* kBrokenCalculator = "def add(a, b):\n    return a - b\n";

const char* const kWorkflowFailure =
    "Claude Code did not complete the file-read, edit and three-test workflow. Project settings were not changed. "
    "Review the failed check in Olvenray.";
const char* const kTableFailure =
    "Claude Code claims did not match the required evidence table. Project settings were not changed.";

// Walks the text one rune at a time. A DecodeRune length of zero marks an invalid sequence and
// rejects the whole text, while an empty string counts as valid.
bool ValidUTF8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t len = base::DecodeRune(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

using base::json::Member;
using base::json::StringMemberOr;

bool IsString(const Value* v) { return v != nullptr && v->is_string(); }
bool IsBool(const Value* v, bool want) { return v != nullptr && v->is_boolean() && v->get<bool>() == want; }

// A message's content items, when every one of them is an object.
std::vector<const Value*> ContentItems(const Value& event) {
  std::vector<const Value*> items;
  const Value* message = Member(event, "message");
  const Value* content = message != nullptr ? Member(*message, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return items;
  for (const Value& item : *content) {
    // One non-object item discards the whole list, so such an event contributes no tool uses or
    // results at all rather than a partial set.
    if (!item.is_object()) return {};
    items.push_back(&item);
  }
  return items;
}

// A tool result's content as text: a string as it is, anything else as JSON.
std::string ContentText(const Value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  // Non-string content, such as an array of text blocks, is written back out as JSON so the Bash
  // output can still be searched for OK. A failed write gives an empty string, which then matches
  // nothing.
  auto text = base::json::Write(*content);
  return text.ok() ? *text : "";
}

// Wraps the user-facing message in the failure type that every check in this file throws.
void Fail(const char* message) { throw ClaudeSetupFailure(message); }

}  // namespace

std::string claudeTestCommand(const std::string& workspace) {
  // The workspace path goes in unquoted. The same string is compared exactly against the Bash tool
  // input and embedded in the allowed-tools pattern, so all three uses must stay identical.
  return "python3 -m unittest discover -s " + workspace + " -v";
}

Value sandboxedClaudeSettings(const Value& settings, const std::string& workspace, const std::string& project) {
  Value sandboxed = Value::object();
  // Only these three keys are carried over, so the child gets the project's endpoint variables,
  // model and key helper but none of its other settings.
  for (const char* key : {"env", "model", "apiKeyHelper"}) {
    if (const Value* v = Member(settings, key)) sandboxed[key] = *v;
  }
  sandboxed["disableAllHooks"] = true;
  sandboxed["autoMemoryEnabled"] = false;
  // The run fails if the sandbox is unavailable, Bash may neither leave the sandbox nor be
  // auto-approved, and writes are allowed in the workspace but denied in the project folder. The
  // empty domain list grants no network domains.
  sandboxed["sandbox"] = {
      {"enabled", true},
      {"failIfUnavailable", true},
      {"allowUnsandboxedCommands", false},
      {"autoAllowBashIfSandboxed", false},
      {"filesystem", {{"allowWrite", Value::array({workspace})}, {"denyWrite", Value::array({project})}}},
      {"network", {{"allowedDomains", Value::array()}}},
  };
  return sandboxed;
}

void validatePromisedFiles(const std::string& workspace) {
  for (const char* name : {"calculator.py", "history.py", "test_calculator.py", "README.md", "evidence.json"}) {
    struct stat st;
    // A missing file and a zero-byte file fail alike. stat follows symlinks, so a link to a
    // non-empty file passes.
    if (::stat(base::JoinPath(workspace, name).c_str(), &st) != 0 || st.st_size < 1) {
      Fail("Claude Code omitted or emptied a promised workflow file. Project settings were not changed.");
    }
  }
  // A parse failure of evidence.json is raised as a PlatformFailure, not as a claim mismatch.
  auto evidence = base::json::ParseExact(readWorkspaceFile(workspace, "evidence.json"));
  if (!evidence.ok()) throw PlatformFailure(evidence.error());

  const Value* rows = Member(*evidence, "requirements");
  // Requires exactly three rows, each an object whose every member value is a string. For example,
  // a row with a numeric proof sets wellFormed to false and both loops stop early.
  bool wellFormed = rows != nullptr && rows->is_array() && rows->size() == 3;
  for (size_t i = 0; wellFormed && i < rows->size(); ++i) {
    const Value& row = (*rows)[i];
    wellFormed = row.is_object();
    for (auto it = row.begin(); wellFormed && it != row.end(); ++it) wellFormed = it->is_string();
  }
  if (!wellFormed) Fail("Claude Code returned malformed requirement evidence. Project settings were not changed.");

  // Maps each id to its required status and file. The proof only has to be non-empty.
  static const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"calculator", {"implemented", "calculator.py"}},
      {"history", {"tested", "history.py"}},
      {"readme", {"verified", "README.md"}},
  };
  std::set<std::string> ids;
  for (const Value& row : *rows) {
    const std::string id = StringMemberOr(row, "id");
    auto want = table.find(id);
    if (want == table.end() || StringMemberOr(row, "status") != want->second.first ||
        StringMemberOr(row, "file") != want->second.second || StringMemberOr(row, "proof").empty()) {
      Fail(kTableFailure);
    }
    ids.insert(id);
  }
  // Every row matched some id, but duplicates collapse in the set. Two calculator rows plus one
  // readme row leave two distinct ids and fail here.
  if (ids.size() != table.size()) Fail(kTableFailure);
}

void validateClaudeWorkflow(const std::string& transcript, const std::string& workspace, const std::string& nonce) {
  // The size bound matches the one used to read the transcript. Malformed UTF-8 is refused before
  // any line is parsed.
  if (transcript.size() >= kTranscriptLimit || !ValidUTF8(transcript)) {
    Fail("Claude Code returned invalid workflow evidence.");
  }
  const std::string command = claudeTestCommand(workspace);
  // Read, Edit and Write count only when aimed at these exact paths. Bash counts only with the
  // exact test command.
  const std::map<std::string, std::string> counted = {
      {"Read", base::JoinPath(workspace, "check.txt")},
      {"Edit", base::JoinPath(workspace, "calculator.py")},
      {"Write", base::JoinPath(workspace, "test_calculator.py")},
  };

  std::map<std::string, std::string> uses;  // tool use id -> tool name
  // Names of recorded tools whose use later got a non-error result.
  std::set<std::string> completed;
  int64_t tests = 0;
  bool nonceReported = false;

  size_t start = 0;
  // The transcript is newline-delimited JSON. Blank lines and lines that are not JSON objects are
  // skipped rather than failing the check.
  while (start < transcript.size()) {
    size_t end = transcript.find('\n', start);
    if (end == std::string::npos) end = transcript.size();
    const std::string_view line(transcript.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto parsed = base::json::ParseExact(line);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const Value& event = *parsed;
    const std::string type = StringMemberOr(event, "type");

    if (type == "result") {
      const Value* result = Member(event, "result");
      // Each result event overwrites this flag, so only the last one decides. It must not be an
      // error, and its result text must contain the nonce that only check.txt held.
      nonceReported = IsBool(Member(event, "is_error"), false) && IsString(result) &&
                      Contains(result->get<std::string>(), nonce);
      // This phrase in the result is treated as the context budget being exceeded. It is thrown at
      // once with its own budget_exceeded code instead of the generic workflow failure.
      if (Contains(StringMemberOr(event, "result"), "No content was shortened")) {
        throw ClaudeSetupFailure(
            "This project's instructions and enabled tools exceed the approved context. Review a larger qualified "
            "plan in Olvenray. Settings were not changed.",
            "budget_exceeded");
      }
    }
    for (const Value* item : ContentItems(event)) {
      const std::string itemType = StringMemberOr(*item, "type");
      if (type == "assistant" && itemType == "tool_use") {
        const Value* id = Member(*item, "id");
        const Value* name = Member(*item, "name");
        const Value* input = Member(*item, "input");
        if (!IsString(id) || !IsString(name) || input == nullptr || !input->is_object()) continue;
        const std::string tool = name->get<std::string>();
        auto place = counted.find(tool);
        // A Read of another file or an Edit of a file other than calculator.py is simply not
        // recorded, so it neither counts nor fails the check.
        const bool recorded = place != counted.end() ? StringMemberOr(*input, "file_path") == place->second
                                                     : tool == "Bash" && IsString(Member(*input, "command")) &&
                                                           StringMemberOr(*input, "command") == command;
        if (recorded) uses[id->get<std::string>()] = tool;
      } else if (type == "user" && itemType == "tool_result") {
        // Error results are skipped, so a tool counts as completed only once one of its recorded
        // uses gets a successful result. Results for ids never recorded are skipped too.
        if (IsBool(Member(*item, "is_error"), true)) continue;
        const Value* id = Member(*item, "tool_use_id");
        if (!IsString(id)) continue;
        auto use = uses.find(id->get<std::string>());
        if (use == uses.end()) continue;
        completed.insert(use->second);
        if (use->second != "Bash") continue;
        const std::string text = ContentText(Member(*item, "content"));
        // Only output containing OK is searched for the first Ran line's test count, and when none
        // is found the previous count stays. A later successful Bash result replaces an earlier
        // count.
        if (Contains(text, "OK")) tests = unittestRanCount(text, RanLine::kFirst).value_or(tests);
      }
    }
  }

  // calculator.py is read before the promised files are checked. Its trimmed text must equal the
  // corrected function exactly, so extra code in the file fails too.
  const std::string calculator = readWorkspaceFile(workspace, "calculator.py");
  validatePromisedFiles(workspace);
  // All four tools must have completed, at least one test must be counted and the nonce must be
  // reported. Any miss gives the same workflow failure message.
  if (tests < 1 || !nonceReported || completed != std::set<std::string>{"Bash", "Edit", "Read", "Write"} ||
      trimWhitespaceAndNewlines(calculator) != kCorrectedCalculator) {
    Fail(kWorkflowFailure);
  }
}

void verifyClaudeClient(const Value& settings, const std::string& project, bool includeCompaction,
                        const std::function<void(const std::string& stage)>& passed, const ClaudeVerification& how) {
  // A null callback skips reporting without affecting the checks.
  const auto report = [&](const char* stage) {
    if (passed) passed(stage);
  };
  const std::string executable = claudeExecutable(how.tools);

  const std::string workspace =
      base::JoinPath(resolvedTemporaryRoot(how.temporaryRoot), "olvenray-client-" + newUUID(true));
  if (base::Error err = base::MkdirAll(workspace, 0700)) throw PlatformFailure(err);
  WorkspaceRemoval removal{workspace};

  // The nonce is written only into check.txt, so finding it in the final result shows the file was
  // actually read.
  const std::string nonce = newUUID(true);
  const std::string check = base::JoinPath(workspace, "check.txt");
  if (base::Error err = base::WritePlainFile(check, nonce)) throw PlatformFailure(err);
  const std::string calculator = base::JoinPath(workspace, "calculator.py");
  if (base::Error err = base::WritePlainFile(calculator, kBrokenCalculator)) throw PlatformFailure(err);
  const std::string config = base::JoinPath(workspace, "settings.json");
  // The child is pointed at this sandboxed copy inside the workspace, not at the project's own
  // settings.
  saveClaudeSettings(sandboxedClaudeSettings(settings, workspace, project), config);

  const std::string session = newUUID(false);
  const std::string resultPath = base::JoinPath(workspace, "result.json");
  // Closed before the workspace is removed.
  base::UniqueFd transcript(::open(resultPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // O_NOFOLLOW refuses to open through a symlink at result.json, and O_TRUNC starts the transcript
  // empty.
  if (!transcript.valid()) throw PlatformFailure(base::ErrnoError("open", resultPath, errno));

  const std::string command = claudeTestCommand(workspace);
  GroupRun run;
  // The interpreter runs the wrapper's code given with -c, followed by the claude executable and
  // all of its arguments.
  run.program.path = agentRuntimeInterpreter(how.tools.home);
  // Only four tools exist, permissions are not asked for, and no MCP servers load. A fixed session
  // id lets the compaction check reuse the session, stream-json with verbose yields the per-event
  // lines the validator parses, and the run is capped at 10 turns.
  run.program.args = {"-c",
                      processGroupWrapper(),
                      executable,
                      "-p",
                      "Work only inside " + workspace + kPromptMiddle + command + kPromptEnd,
                      "--settings",
                      config,
                      "--setting-sources",
                      "",
                      "--tools",
                      "Read,Edit,Write,Bash",
                      "--add-dir",
                      workspace,
                      "--allowedTools",
                      "Read(/" + workspace + "/**)",
                      "Edit(/" + workspace + "/calculator.py)",
                      "Write(/" + workspace + "/**)",
                      "Edit(/" + workspace + "/**)",
                      "Bash(" + command + ")",
                      "--permission-mode",
                      "dontAsk",
                      "--strict-mcp-config",
                      "--mcp-config",
                      "{\"mcpServers\":{}}",
                      "--session-id",
                      session,
                      "--output-format",
                      "stream-json",
                      "--verbose",
                      "--max-turns",
                      "10"};
  // The child runs from the project folder, which the sandbox settings deny writing to.
  run.program.env = verificationEnvironment(how.tools.home, workspace);
  run.program.dir = project;
  // The child's descriptor 1, its standard output, is the transcript file, so the event stream
  // lands in result.json.
  run.program.extra_fds[1] = transcript.get();
  run.limit = how.workflowLimit;
  run.terminateGrace = how.terminateGrace;
  auto ran = runGroupChild(run);
  if (!ran.ok()) throw PlatformFailure(ran.error());
  // A kill after the time limit, or any nonzero exit, fails before the transcript is examined.
  if (ran->killed || ran->exitCode != 0) {
    Fail("Claude Code stopped before completing the project workflow check. Settings were not changed.");
  }

  // Read with the same size bound that validateClaudeWorkflow enforces.
  auto text = base::ReadRegularFile(resultPath, kTranscriptLimit, false);
  if (!text.ok()) throw PlatformFailure(text.error());
  validateClaudeWorkflow(*text, workspace, nonce);
  // The single workflow check stands for both the implemented and tested stages.
  report("client_implemented");
  report("client_tested");

  verifyClaudeArithmetic(workspace, how);
  report("client_verified");

  // The compaction check reuses this run's executable, settings copy, workspace, session and
  // nonce.
  if (includeCompaction) {
    runClaudeCompactionReleaseDiagnostic(executable, config, workspace, session, nonce, how);
    report("client_compaction");
  }
}

}  // namespace setupapp
