/*
 * Finds an installed coding tool by testing a fixed list of candidate paths in order, then checks
 * its "--version" answer. Locate builds the candidates from CodingTools. AskVersion runs one child
 * process under a minimal environment and keeps only its capped output. Parts and Significant
 * split and normalise version texts, so that isThreeNumberVersion and versionEarlier can check
 * them number by number. replaceProcess hands this process over to a tool with execv, and puts the
 * app's SIGPIPE setting back only when that fails.
 */
#include "setup-app/clients/executables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/signals.h"
#include "setup-app/core/child_process.h"
#include "setup-app/clients/settings.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/text.h"

namespace setupapp {

namespace {

// What the app relies on in a version answer: the first bytes only.
constexpr size_t kVersionBytes = 128;

// access with X_OK asks whether this user may execute the file, so a regular file without an
// execute bit for this user is skipped.
bool ExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows a link to its target, which is what is judged.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Home places come first, in their given order, followed by each system folder joined with the
// tool name. For OpenCode with home "/Users/a" the order is /Users/a/.opencode/bin/opencode,
// /Users/a/.local/bin/opencode, /opt/homebrew/bin/opencode, /usr/local/bin/opencode. With no home,
// only the system folders are tried.
std::string Locate(const CodingTools& tools, const std::vector<std::string>& homePlaces, const std::string& name,
                   const char* missing) {
  std::vector<std::string> places;
  if (!tools.home.empty()) {
    for (const std::string& p : homePlaces) places.push_back(base::JoinPath(tools.home, p));
  }
  for (const std::string& dir : tools.systemFolders) places.push_back(base::JoinPath(dir, name));
  for (const std::string& p : places) {
    if (ExecutableFile(p)) return p;
  }
  throw ClaudeSetupFailure(missing);
}

struct VersionAnswer {
  bool ok = false;  // exited with status 0
  std::string out, err;
};

// Runs the tool with "--version" and exactly the environment it is owed.
VersionAnswer AskVersion(const std::string& executable, const CodingTools& tools) {
  ChildRun run;
  run.program.path = executable;
  run.program.args = {"--version"};
  // Only HOME and a fixed PATH reach the tool; an empty home gives "HOME=".
  run.program.env = std::vector<std::string>{"HOME=" + tools.home, "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"};
  run.outputLimit = kVersionBytes;
  run.errorLimit = kVersionBytes;
  run.limit = tools.versionLimit;
  auto ran = runChild(run);
  if (!ran.ok()) throw PlatformFailure(ran.error());
  return {!ran->killed && ran->exitCode == 0, std::move(ran->out), std::move(ran->err)};
}

// Digits without leading zeros, so that length orders first.
std::string_view Significant(std::string_view digits) {
  // The last digit is always kept, so "000" becomes "0" and "" stays "".
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

// Splits at every dot and keeps empty pieces: "1..2" gives "1", "", "2", and "" gives one empty
// piece. isThreeNumberVersion then refuses such input.
std::vector<std::string_view> Parts(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

bool isThreeNumberVersion(std::string_view text) {
  const auto parts = Parts(text);
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
           return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
         });
}

CodingTools defaultCodingTools() {
  CodingTools tools;
  if (const char* home = std::getenv("HOME")) tools.home = home;
  return tools;
}

std::string claudeExecutable(const CodingTools& tools) {
  return Locate(tools, {".local/bin/claude"}, "claude", "Install Claude Code before connecting this client.");
}

std::string openCodeExecutable(const CodingTools& tools) {
  return Locate(tools, {".opencode/bin/opencode", ".local/bin/opencode"}, "opencode",
                "Install OpenCode before connecting this client.");
}

std::string piExecutable(const CodingTools& tools) {
  return Locate(tools, {".local/bin/pi"}, "pi", "Install Pi before connecting this client.");
}

bool versionEarlier(std::string_view version, std::string_view than) {
  auto a = Parts(version), b = Parts(than);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    std::string_view x = Significant(a[i]), y = Significant(b[i]);
    // Once leading zeros are dropped, a shorter run of digits is the smaller number. "2.1.99"
    // against "2.1.283" compares "99" with "283", so it is earlier. Runs of equal length compare
    // as text, and equal versions are not earlier because their part counts match.
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string claudeClientVersion(const CodingTools& tools) {
  VersionAnswer answer = AskVersion(claudeExecutable(tools), tools);
  // The first word of the answer: up to the first space, line breaks around
  // it dropped ("2.1.283\n" is 2.1.283).
  const std::string& out = answer.out;
  // Leading spaces are skipped and the word ends at the next space: "2.1.283 (build)\n" gives
  // "2.1.283". Empty or all-space output leaves the word empty, which the check below refuses.
  size_t begin = out.find_first_not_of(' ');
  std::string word;
  if (begin != std::string::npos) {
    size_t end = out.find(' ', begin);
    word = trimWhitespaceAndNewlines(out.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  }
  if (!answer.ok || !isThreeNumberVersion(word)) throw ClaudeSetupFailure("Could not identify the installed Claude Code version.");
  if (versionEarlier(word, kMinimumClaudeVersion)) {
    throw ClaudeSetupFailure(
        "Update Claude Code to a version that supports the qualified full-workflow check (2.1.283 or later).");
  }
  return word;
}

std::string piClientVersion(const CodingTools& tools) {
  VersionAnswer answer = AskVersion(piExecutable(tools), tools);
  // Pi answers on standard error when its input is not a terminal.
  std::string text = trimWhitespaceAndNewlines(answer.out);
  // Standard output wins whenever it holds anything besides whitespace.
  if (text.empty()) text = trimWhitespaceAndNewlines(answer.err);
  if (!answer.ok || !isThreeNumberVersion(text)) throw ClaudeSetupFailure("Could not identify the installed Pi version.");
  return text;
}

void replaceProcess(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> words;
  // execv takes non-const pointers but does not change the strings. argv outlives the call, and
  // the list ends with the null pointer execv requires.
  for (const std::string& a : argv) words.push_back(const_cast<char*>(a.c_str()));
  words.push_back(nullptr);
  // The tool starts as any program would, with no ignored SIGPIPE of ours.
  base::DefaultBrokenPipes();
  ::execv(path.c_str(), words.data());
  // Reached only when execv failed; the process then goes on as the app.
  base::IgnoreBrokenPipes();
}

}  // namespace setupapp
