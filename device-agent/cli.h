#pragma once

namespace deviceagent {
// The program entry: chooses one mode and runs it; returns the exit status
// (or ends the process on a fatal record).
int Main(int argc, char** argv);

// The runtime package this build carries.
constexpr const char* kPackageProfile = "llamaonly";
// When print is true, writes the profile word and a line feed to standard
// output and returns true; otherwise does nothing and returns false.
bool printPackageProfile(bool print);
}  // namespace deviceagent
