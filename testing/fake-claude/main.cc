// A stand-in for Claude Code's `claude` program. "--version" answers
// "2.1.346 (Claude Code)" and a line break, like the real program, unless
// $HOME/.fake-claude.json scripts another answer (the app hands a tool only
// HOME and PATH, so the script lives in the home folder):
//   {"stdout": "...", "stderr": "...", "exit": 0,
//    "repeat": n,           stdout written n times over (a flood)
//    "hang": true,          never exits
//    "linger": true}        leaves a descendant holding the output open
// Every call is appended to $HOME/.fake-claude-calls as one line of JSON
// with its arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;  // the reader is gone
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "";
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (!home.empty()) {
    std::ofstream calls(home + "/.fake-claude-calls", std::ios::app);
    calls << nlohmann::json{{"args", args}, {"path", std::getenv("PATH") ? std::getenv("PATH") : ""}}.dump() << "\n";
  }

  nlohmann::json script = nlohmann::json::object();
  if (!home.empty()) {
    std::ifstream in(home + "/.fake-claude.json");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      script = nlohmann::json::parse(text.str(), nullptr, false);
      if (!script.is_object()) script = nlohmann::json::object();
    }
  }

  if (argc != 2 || std::string(argv[1]) != "--version") {
    WriteAll(2, "claude: this stand-in answers only --version\n");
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
  if (script.value("hang", false)) {
    for (;;) ::pause();
  }
  return script.value("exit", 0);
}
