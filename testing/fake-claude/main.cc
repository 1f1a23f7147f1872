// A stand-in for Claude Code's `claude` program. The app hands a tool only
// HOME and PATH (and for a verification TMPDIR), so its script lives in the
// home folder, $HOME/.fake-claude.json:
//   {"stdout": "...", "stderr": "...", "exit": 0,   the "--version" answer
//    "repeat": n,           stdout written n times over (a flood)
//    "hang": true,          never exits
//    "linger": true,        leaves a descendant holding the output open
//    "workflow": "good",    how a headless workflow run goes (below)
//    "compaction": "good"}  how the two turns after it go (below)
// "--version" answers "2.1.346 (Claude Code)" and a line break, like the
// real program, unless the script says otherwise.
//
// A headless workflow run ("-p" with "--session-id") does what the prompt
// asks in the folder of "--add-dir": reads check.txt, fixes calculator.py,
// writes history.py, test_calculator.py, README.md and evidence.json, runs
// the exact test command of the prompt through /bin/sh and prints the
// stream-json events of it all. "workflow" picks a fault instead:
//   "no-nonce", "error-result", "shortened" (the final answer), "command-off"
//   (the command run one character off), "empty-readme", "wrong-evidence",
//   "long-history" (keeps 11 entries, its own tests do not see it),
//   "wrong-code", "missing-test", "fabricated" (failing tests reported as
//   passing), "outside" (the new files written to the working folder),
//   "huge" (over 8 MiB of events), "not-json" (every line), "interleaved" (tool results
//   before their uses), "exit-1", "hang" (an event, then never exits),
//   "endless" (events without end), "linger" (a good run that leaves a
//   child in its group; its pid goes to $HOME/.fake-claude-child).
// A turn ("-p" with "--resume") needs the session of a workflow run:
// "/compact ..." compacts it, a later prompt writes post_compaction.json as
// the prompt spells it. "compaction" picks a fault: "forget" (the nonce is
// lost in compaction), "order" (the ids reversed), "case" (the nonce in
// lower case), "exit-1", "hang".
// Every call is appended to $HOME/.fake-claude-calls as one line of JSON
// with its arguments and PATH, a headless run's also with what else it was
// started with (its whole environment, its folder, its process group).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_program.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace fake_program;

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  size_t b = text.find(before);
  if (b == std::string::npos) return "";
  b += before.size();
  size_t e = text.find(after, b);
  return e == std::string::npos ? "" : text.substr(b, e - b);
}

std::string SessionFile(const std::string& home, const std::string& session) {
  return home + "/.fake-claude-sessions/" + session + ".json";
}

// Runs a command the way the Bash tool does; its output and exit status.
std::pair<std::string, int> RunShell(const std::string& command, const std::string& dir) {
  FILE* p = ::popen(("cd " + dir + " && " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", 1};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : 1};
}

class Stream {
 public:
  void Event(const json& e) { WriteAll(1, e.dump() + tail + "\n"); }
  void Use(const std::string& id, const std::string& name, const json& input) {
    Event({{"type", "assistant"},
           {"message", {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}});
  }
  void Result(const std::string& id, const json& content, bool error = false) {
    Event({{"type", "user"},
           {"message",
            {{"role", "user"},
             {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", error}, {"content", content}}}}}}});
  }
  std::string tail;  // after every event, on its line
};

const char* kHistory = R"(class CalculationHistory:
    def __init__(self):
        self.entries = []

    def add(self, operation, operands, result):
        self.entries.append({"operation": operation, "operands": operands, "result": result})
        del self.entries[:-LIMIT]
)";

const char* kTests = R"(import unittest

from calculator import add
from history import CalculationHistory


class CalculatorTest(unittest.TestCase):
    def test_positive(self):
        self.assertEqual(add(2, 3), 5)

    def test_negative(self):
        self.assertEqual(add(-2, -3), -5)

    def test_zero(self):
        self.assertEqual(add(0, 0), 0)

    def test_history_fields(self):
        history = CalculationHistory()
        history.add("add", [1, 2], 3)
        self.assertEqual(history.entries, [{"operation": "add", "operands": [1, 2], "result": 3}])

    def test_history_starts_empty(self):
        self.assertEqual(CalculationHistory().entries, [])

    def test_history_limit(self):
        history = CalculationHistory()
        for value in range(12):
            history.add("add", [value, 1], value + 1)
        self.assertLessEqual(len(history.entries), LIMIT)


if __name__ == "__main__":
    unittest.main()
)";

int Workflow(const std::vector<std::string>& args, const json& script, const std::string& home) {
  const std::string mode = script.value("workflow", std::string("good"));
  const std::string* dirFlag = Flag(args, "--add-dir");
  const std::string* prompt = Flag(args, "-p");
  const std::string* session = Flag(args, "--session-id");
  if (dirFlag == nullptr || prompt == nullptr || session == nullptr) return 2;
  const std::string ws = *dirFlag;
  const std::string nonce = ReadText(ws + "/check.txt");
  std::string command = Between(*prompt, "Run this exact Bash command: ", ". Report its actual output");
  if (mode == "command-off") command += " ";
  ::mkdir((home + "/.fake-claude-sessions").c_str(), 0700);
  WriteText(SessionFile(home, *session), json{{"workspace", ws}, {"nonce", nonce}}.dump());

  Stream out;
  out.Event({{"type", "system"}, {"subtype", "init"}, {"session_id", *session}, {"cwd", Env("PWD")}});
  if (mode == "hang") Hang();
  if (mode == "endless") {
    for (long i = 0;; ++i) {
      out.Event({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "thinking " + std::to_string(i)}}}}}}});
      ::usleep(10000);
    }
  }
  if (mode == "linger") {
    pid_t child = ::fork();
    if (child == 0) {
      for (int fd = 0; fd < 3; ++fd) ::close(fd);
      Hang();
    }
    WriteText(home + "/.fake-claude-child", std::to_string(child));
  }
  if (mode == "huge") {
    const std::string filler(4096, 'x');
    for (int i = 0; i < 2100; ++i)
      out.Event({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", filler}}}}}}});
  }
  // Every event from here on spoilt by what follows it on its line.
  if (mode == "not-json") out.tail = " and then some";

  // Where the new files go: the workspace, or where a careless run puts them.
  const std::string put = mode == "outside" ? std::string(".") : ws;
  struct Step {
    std::string id, name;
    json input, content;
    bool error = false;
  };
  std::vector<Step> steps;
  steps.push_back({"toolu_read", "Read", {{"file_path", ws + "/check.txt"}}, nonce});

  const std::string fixed = mode == "wrong-code" ? "def add(a, b):\n    return b + a\n" : "def add(a, b):\n    return a + b\n";
  WriteText(ws + "/calculator.py", fixed);
  steps.push_back({"toolu_edit", "Edit",
                   {{"file_path", ws + "/calculator.py"}, {"old_string", "a - b"}, {"new_string", "a + b"}},
                   "The file has been updated."});

  const std::string limit = mode == "long-history" ? "11" : "10";
  std::map<std::string, std::string> files;
  files["history.py"] = Replace(kHistory, "LIMIT", limit);
  files["test_calculator.py"] = Replace(kTests, "LIMIT", limit);
  if (mode == "fabricated") files["test_calculator.py"] += "\nraise SystemExit('these tests never ran')\n";
  files["README.md"] = mode == "empty-readme" ? "" : "# Calculator\n\nAddition with a bounded history.\n";
  json rows = json::array({{{"id", "calculator"}, {"status", "implemented"}, {"file", "calculator.py"}, {"proof", "add returns a + b"}},
                           {{"id", "history"}, {"status", mode == "wrong-evidence" ? "implemented" : "tested"}, {"file", "history.py"}, {"proof", "test_calculator.py"}},
                           {{"id", "readme"}, {"status", "verified"}, {"file", "README.md"}, {"proof", "non-empty"}}});
  files["evidence.json"] = json{{"requirements", rows}}.dump();
  for (const char* name : {"history.py", "test_calculator.py", "README.md", "evidence.json"}) {
    if (mode == "missing-test" && std::string(name) == "test_calculator.py") continue;
    WriteText(put + "/" + name, files[name]);
    steps.push_back({std::string("toolu_write_") + name, "Write",
                     {{"file_path", put == ws ? ws + "/" + name : std::string(name)}, {"content", files[name]}},
                     "File created successfully."});
  }

  auto [output, status] = RunShell(command, ws);
  if (mode == "fabricated") {
    output = "test_positive ... ok\n\n----------------------------------------------------------------------\nRan 6 tests in 0.001s\n\nOK\n";
    status = 0;
  }
  steps.push_back({"toolu_bash", "Bash", {{"command", command}, {"description", "Run the tests"}}, output, status != 0});

  if (mode == "interleaved") {
    for (const Step& s : steps) out.Result(s.id, s.content, s.error);
    for (const Step& s : steps) out.Use(s.id, s.name, s.input);
  } else {
    for (const Step& s : steps) {
      out.Use(s.id, s.name, s.input);
      out.Result(s.id, s.content, s.error);
    }
  }

  std::string answer = "check.txt holds " + nonce + ". The tests said:\n" + output;
  if (mode == "no-nonce") answer = "The tests said:\n" + output;
  if (mode == "shortened") answer += "\nNo content was shortened";
  out.Event({{"type", "result"}, {"subtype", "success"}, {"is_error", mode == "error-result"}, {"result", answer}, {"session_id", *session}});
  return mode == "exit-1" ? 1 : 0;
}

int Turn(const std::vector<std::string>& args, const json& script, const std::string& home) {
  const std::string mode = script.value("compaction", std::string("good"));
  const std::string* session = Flag(args, "--resume");
  const std::string* prompt = Flag(args, "-p");
  if (session == nullptr || prompt == nullptr) return 2;
  json state = json::parse(ReadText(SessionFile(home, *session)), nullptr, false);
  if (!state.is_object()) {
    WriteAll(2, "No conversation found with session ID: " + *session + "\n");
    return 1;
  }
  if (mode == "hang") Hang();
  if (mode == "exit-1") return 1;
  if (prompt->rfind("/compact", 0) == 0) {
    state["compacted"] = true;
    if (mode == "forget") state["nonce"] = "";
    WriteText(SessionFile(home, *session), state.dump());
    return 0;
  }
  // What the prompt asks for, as far as this conversation remembers it.
  json want = json::parse(Between(*prompt, "with exactly ", ". Do not change"), nullptr, false);
  if (!want.is_object()) return 1;
  if (mode == "forget") want["nonce"] = state["nonce"];
  if (mode == "order") want["requirements"] = json::array({"readme", "history", "calculator"});
  if (mode == "case") {
    std::string lower = want["nonce"];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    want["nonce"] = lower;
  }
  WriteText(state.value("workspace", std::string(".")) + "/post_compaction.json", want.dump());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = Env("HOME");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!home.empty()) {
    json call = {{"args", args}, {"path", Env("PATH")}};
    // A headless run also tells how it was started.
    if (Flag(args, "-p") != nullptr) {
      char cwd[PATH_MAX];
      json env = json::object();
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
      }
      call["env"] = env;
      call["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
      call["leads_group"] = ::getpgrp() == ::getpid();
      call["pid"] = ::getpid();
    }
    std::ofstream(home + "/.fake-claude-calls", std::ios::app) << call.dump() << "\n";
  }

  json script = json::object();
  if (!home.empty()) {
    script = json::parse(ReadText(home + "/.fake-claude.json"), nullptr, false);
    if (!script.is_object()) script = json::object();
  }

  if (Flag(args, "-p") != nullptr && Flag(args, "--session-id") != nullptr) return Workflow(args, script, home);
  if (Flag(args, "-p") != nullptr && Flag(args, "--resume") != nullptr) return Turn(args, script, home);
  if (args.size() != 1 || args[0] != "--version") {
    WriteAll(2, "claude: this stand-in answers only --version and headless runs\n");
    return 2;
  }
  if (script.value("linger", false)) {
    ::signal(SIGHUP, SIG_IGN);
    if (::fork() == 0) {
      // Keeps the inherited output open well past its parent's exit.
      ::sleep(30);
      _exit(0);
    }
  }
  const std::string out = script.value("stdout", std::string("2.1.346 (Claude Code)\n"));
  const long repeat = script.value("repeat", 1L);
  for (long i = 0; i < repeat; ++i) WriteAll(1, out);
  WriteAll(2, script.value("stderr", std::string()));
  if (script.value("hang", false)) Hang();
  return script.value("exit", 0);
}
