#pragma once

namespace deviceagent {
// The program entry: chooses one mode and runs it; returns the exit status
// (or ends the process on a fatal record).
int Main(int argc, char** argv);
}  // namespace deviceagent
