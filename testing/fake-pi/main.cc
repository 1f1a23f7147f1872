// A stand-in for the Pi coding agent's `pi` program. "--version" prints
// "0.73.1" and a line break on standard error, as the real one does when
// its input is not a terminal.
//
// A headless run ("--print" with "--mode json", the prompt last) first
// checks what the app owes it, as the real one would need it: the provider
// of "--provider" in $PI_CODING_AGENT_DIR/models.json, its key in the
// environment variable that "apiKey" names, settings.json, and the
// "--extension" file inside that folder. Anything missing ends it with one
// line on standard error and status 1. Then it does the task in its working
// folder: reads check.txt, writes calculator.py, history.py,
// test_calculator.py and README.md, runs "python3 -m unittest -v" there and
// prints its event lines, the last answer holding the nonce.
//
// $HOME/.fake-pi.json picks a fault: {"workflow": mode} with mode one of
//   "no-nonce"        check.txt is never read, the answer has no nonce
//   "exit-1"          good work, then status 1
//   "long-history"    the history keeps 11 entries (its own tests do not see it)
//   "extra-key"       each history entry has a fourth key
//   "empty-readme"    README.md is empty
//   "missing-history" history.py is never written
//   "failing-tests"   test_calculator.py holds a failing test
//   "outside"         the files go to $HOME instead of the working folder
//   "megabytes"       over 12 MiB of event lines before the answer
//   "hang"            an event, a child started, then never exits
//   "linger"          good work, leaving a child running in its group
// A child's pid goes to $HOME/.fake-pi-child.
// An option the real one does not know ends a run with "Unknown option: "
// and status 1.
// Every call is appended to $HOME/.fake-pi-calls as one line of JSON: its
// arguments, its whole environment, its folder, its pid, whether it leads
// its process group, and the modes of its folder, of $PI_CODING_AGENT_DIR
// and of the file its output goes to.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_program.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace fake_program;

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Has(const std::vector<std::string>& args, const std::string& word) {
  for (const std::string& a : args)
    if (a == word) return true;
  return false;
}

// Starts a child in this process's group that outlives it; its pid is
// written down for the test.
void LeaveChild(const std::string& home) {
  pid_t child = ::fork();
  if (child == 0) {
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    Hang();
  }
  WriteText(home + "/.fake-pi-child", std::to_string(child));
}

void Event(const json& e) { WriteAll(1, e.dump() + "\n"); }

json Text(const std::string& text) {
  return {{"type", "message_end"},
          {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
}

const char* kCalculator = R"(def add(a, b):
    return a + b


def subtract(a, b):
    return a - b


def multiply(a, b):
    return a * b


def divide(a, b):
    if b == 0:
        raise ValueError('Cannot divide by zero')
    return a / b


def power(a, b):
    return a ** b
)";

// Recorded with record() and read as history, the names the prompt leaves
// open.
const char* kHistory = R"(from collections import deque


class CalculationHistory:
    """The latest LIMIT calculations, oldest first."""

    def __init__(self):
        self._kept = deque(maxlen=LIMIT)

    @property
    def history(self):
        return list(self._kept)

    def record(self, operation, operands, result):
        self._kept.append({"operation": operation, "operands": operands, "result": resultEXTRA})
)";

const char* kTests = R"(import unittest

import calculator
from history import CalculationHistory


class CalculatorTests(unittest.TestCase):
    def test_add_positive_numbers(self):
        self.assertEqual(calculator.add(2, 3), 5)

    def test_subtract_into_negative(self):
        self.assertEqual(calculator.subtract(-2, 3), -5)

    def test_multiply_by_zero(self):
        self.assertEqual(calculator.multiply(0, 7), 0)

    def test_decimals(self):
        self.assertAlmostEqual(calculator.add(0.1, 0.2), 0.3)

    def test_divide_by_zero(self):
        with self.assertRaisesRegex(ValueError, "Cannot divide by zero"):
            calculator.divide(1, 0)

    def test_power(self):
        self.assertEqual(calculator.power(2, 10), 1024)

    def test_history_keeps_the_latest(self):
        kept = CalculationHistory()
        for value in range(12):
            kept.record("add", [value, 1], value + 1)
        self.assertLessEqual(len(kept.history), LIMIT)
        self.assertEqual(kept.history[-1]["result"], 12)
FAILING

if __name__ == "__main__":
    unittest.main()
)";

// What the app must have given a headless run; empty when all is there.
std::string Missing(const std::vector<std::string>& args) {
  const std::string dir = Env("PI_CODING_AGENT_DIR");
  const std::string* provider = Flag(args, "--provider");
  const std::string* model = Flag(args, "--model");
  const std::string* extension = Flag(args, "--extension");
  if (dir.empty()) return "PI_CODING_AGENT_DIR is not set";
  if (provider == nullptr || model == nullptr || model->rfind(*provider + "/", 0) != 0) return "no model of a provider";
  json models = json::parse(ReadText(dir + "/models.json"), nullptr, false);
  if (!models.is_object() || !models["providers"].is_object() || !models["providers"].contains(*provider)) {
    return "no provider " + *provider + " in " + dir + "/models.json";
  }
  const json& entry = models["providers"][*provider];
  const std::string keyName = entry.value("apiKey", std::string());
  if (Env(keyName.c_str()).empty()) return "no API key for " + *provider;
  bool listed = false;
  for (const json& m : entry.value("models", json::array())) listed = listed || m.value("id", "") == model->substr(provider->size() + 1);
  if (!listed) return "model " + *model + " not found";
  if (!IsFile(dir + "/settings.json")) return "no settings.json";
  if (extension == nullptr || *extension != dir + "/extensions/olvenray-text.js" || !IsFile(*extension)) {
    return "extension not found";
  }
  return "";
}

int Headless(const std::vector<std::string>& args, const std::string& home) {
  const std::string missing = Missing(args);
  if (!missing.empty()) {
    WriteAll(2, "pi: " + missing + "\n");
    return 1;
  }
  json script = json::parse(ReadText(home + "/.fake-pi.json"), nullptr, false);
  const std::string mode = script.is_object() ? script.value("workflow", std::string("good")) : "good";

  Event({{"type", "agent_start"}});
  if (mode == "hang") {
    LeaveChild(home);
    Hang();
  }
  if (mode == "megabytes") {
    const std::string filler(4096, 'x');
    for (int i = 0; i < 3100; ++i) Event({{"type", "message_update"}, {"delta", filler}});
  }
  // Its events show what the read tool gave, so a run that read check.txt
  // has the nonce in its output even before its answer.
  const std::string nonce = mode == "no-nonce" ? "" : ReadText("check.txt");
  if (mode != "no-nonce") Event({{"type", "tool_execution_end"}, {"toolName", "read"}, {"result", nonce}});

  const std::string put = mode == "outside" ? home : ".";
  const std::string limit = mode == "long-history" ? "11" : "10";
  WriteText(put + "/calculator.py", kCalculator);
  if (mode != "missing-history") {
    WriteText(put + "/history.py",
              Replace(Replace(kHistory, "LIMIT", limit), "EXTRA", mode == "extra-key" ? ", \"at\": 0" : ""));
  }
  WriteText(put + "/test_calculator.py",
            Replace(Replace(kTests, "LIMIT", limit), "FAILING",
                    mode == "failing-tests" ? "\n    def test_wrong(self):\n        self.assertEqual(calculator.add(1, 1), 3)\n" : ""));
  WriteText(put + "/README.md", mode == "empty-readme" ? "" : "# Calculator\n\nRun the tests: python3 -m unittest -v\n");

  std::string output;
  if (FILE* p = ::popen("python3 -m unittest -v 2>&1", "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    ::pclose(p);
  }
  Event({{"type", "tool_execution_end"}, {"toolName", "bash"}, {"result", output}});
  if (mode == "linger") LeaveChild(home);
  Event(Text(mode == "no-nonce" ? "Done." : "Done. The nonce in check.txt is " + nonce + "."));
  Event({{"type", "agent_end"}});
  return mode == "exit-1" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = Env("HOME");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!home.empty()) {
    json env = json::object();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    char cwd[PATH_MAX];
    struct stat out, err, here, config;
    const bool outputs = ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0;
    json call = {{"args", args},
                 {"env", env},
                 {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""},
                 {"pid", ::getpid()},
                 {"leads_group", ::getpgrp() == ::getpid()},
                 // The modes of what it was given, and whether its output
                 // and errors go to one file.
                 {"cwd_mode", ::stat(".", &here) == 0 ? static_cast<int>(here.st_mode & 07777) : -1},
                 {"config_mode", ::stat(Env("PI_CODING_AGENT_DIR").c_str(), &config) == 0 ? static_cast<int>(config.st_mode & 07777) : -1},
                 {"output_mode", outputs && S_ISREG(out.st_mode) ? static_cast<int>(out.st_mode & 07777) : -1},
                 {"one_output", outputs && out.st_dev == err.st_dev && out.st_ino == err.st_ino}};
    std::ofstream(home + "/.fake-pi-calls", std::ios::app) << call.dump() << "\n";
  }
  if (args.size() == 1 && args[0] == "--version") {
    WriteAll(2, "0.73.1\n");
    return 0;
  }
  // Like the real one: an option it does not know ends the run.
  const std::vector<std::string> valued = {"--provider", "--model", "--mode", "--extension"};
  const std::vector<std::string> plain = {"--print", "--no-session", "--no-context-files", "--no-skills",
                                          "--no-extensions"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("-", 0) != 0) continue;
    if (std::find(valued.begin(), valued.end(), args[i]) != valued.end()) {
      ++i;
    } else if (std::find(plain.begin(), plain.end(), args[i]) == plain.end()) {
      WriteAll(2, "Unknown option: " + args[i] + "\n");
      return 1;
    }
  }
  if (Has(args, "--print") && Flag(args, "--mode") != nullptr && *Flag(args, "--mode") == "json" && !args.empty()) {
    return Headless(args, home);
  }
  WriteAll(2, "pi: this stand-in answers only --version and headless runs\n");
  return 2;
}
