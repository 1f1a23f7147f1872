#pragma once
// The coding tools the app runs: looked for only in a short, fixed list of
// installation places (never on the PATH), and asked for their version.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace setupapp {

// Where the tools are looked for and how long a version query may take.
struct CodingTools {
  std::string home;  // the user's home folder; "" when there is none
  std::vector<std::string> systemFolders = {"/opt/homebrew/bin", "/usr/local/bin"};
  std::chrono::milliseconds versionLimit{std::chrono::seconds(10)};
};
// This user's: the home folder from $HOME.
CodingTools defaultCodingTools();

// The first installation place holding an executable file (a link counts by
// its target). Throw ClaudeSetupFailure ("Install ... before connecting this
// client.").
std::string claudeExecutable(const CodingTools& tools = defaultCodingTools());
std::string openCodeExecutable(const CodingTools& tools = defaultCodingTools());
std::string piExecutable(const CodingTools& tools = defaultCodingTools());

// The installed Claude Code's version, 2.1.283 or later. Throws
// ClaudeSetupFailure, or PlatformFailure when it cannot be started.
std::string claudeClientVersion(const CodingTools& tools = defaultCodingTools());
// The installed Pi's version. Throws as above.
std::string piClientVersion(const CodingTools& tools = defaultCodingTools());

// Whether the text is three decimal numbers joined by dots ("2.1.283"),
// nothing before or after: the version form of the coding tools' answers
// and of the app's releases.
bool isThreeNumberVersion(std::string_view text);

// Whether a version text of three dot-separated decimal numbers is earlier
// than another (runs of digits compared as numbers of any size).
bool versionEarlier(std::string_view version, std::string_view than);

// Replaces this process with the program (execv: no fork, the environment
// as it stands); returns only when that failed. The program starts with
// SIGPIPE at its default. A failed exec leaves SIGPIPE ignored again: on
// macOS that process-wide ignore is what keeps a broken pipe from ending
// the app (base::IgnoreBrokenPipes, base/signals.h).
void replaceProcess(const std::string& path, const std::vector<std::string>& argv);

// The oldest Claude Code a connection accepts.
inline constexpr const char* kMinimumClaudeVersion = "2.1.283";

}  // namespace setupapp
