#pragma once
// A stand-in agent process for the crash tests: the start-up recovery of the
// background service, then one mode's work through the agent's own
// functions, until it is killed.
//
//   <program> --stand-in-agent <mode> <api url> <state path> <key>
//
// Modes: "recover" (start-up recovery only, then exit 0), "serve" (prepare
// the approved plan and serve it, that is wait until killed), "stage" (stage
// the pending installation again and again). Start-up failures print
// "error: <text>" on standard error and exit 1.
namespace deviceagent_test {

inline constexpr const char* kStandInAgent = "--stand-in-agent";
int RunStandInAgent(int argc, char** argv);

}  // namespace deviceagent_test
