#pragma once
// The two lines a connect flow's result shows for starting the client in a
// terminal: cd into the project, then this app's executable in a launch
// mode.
#include <string>
#include <vector>

namespace setupapp {

// Every path and word the owner may paste is single-quoted for the shell, so
// no folder, grant or model name can turn into a command; the mode is one
// of the app's own options and goes as it is.
std::string pastedStartLines(const std::string& project, const std::string& executable, const std::string& mode,
                             const std::vector<std::string>& words);

}  // namespace setupapp
