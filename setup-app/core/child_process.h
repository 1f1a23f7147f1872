#pragma once
// The one way the setup app runs a child program and waits for it: the
// child leads a process group of its own; its output is drained while it
// runs, keeping only as much as the caller asked for; at its limit the whole
// group is killed; once it has exited, a descendant still holding its output
// open is given a short grace and then let go. The caller waits in 0.05 s
// slices, turning the window's run loop on the main thread. A child that
// writes without end, never reads its input, never exits or leaves a
// descendant behind never hangs the app.
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace setupapp {

struct ChildRun {
  // What to start. `env` is the child's whole environment when set (the
  // app's own is inherited only when it is not); the process group is the
  // runner's to set.
  base::ProcessSpec program;
  // Written to the child's standard input, which is then closed; the null
  // device when empty. The runner's copy is wiped once the child is done.
  std::string_view input;
  size_t outputLimit = 0;  // standard output bytes kept; the rest is drained
  size_t errorLimit = 0;   // standard error bytes kept
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
  // Standard error joins standard output in `out`, in order, within outputLimit.
  bool mergeError = false;
  // Once the child has exited, whatever it left running in its group is
  // killed (code the app does not trust); otherwise it is let go.
  bool endGroup = false;
};

struct ChildOutcome {
  bool killed = false;  // still running at its limit: its group was killed
  int exitCode = -1;    // -1 when a signal ended it (or it was killed)
  int signal = 0;
  std::string out, err;  // at most the limits asked for
};

// How long a descendant may keep the output open after the child exited.
inline constexpr std::chrono::milliseconds kChildOutputGrace{200};

// Runs the child to its end, its limit or the end of ctx, which kills it as
// its limit does. A child that cannot be started is the platform's error,
// returned as it is.
base::Result<ChildOutcome> runChild(const base::ContextPtr& ctx, const ChildRun& run);
// For the owner's modal flows and the helper modes, which nothing ends but
// their own limits.
base::Result<ChildOutcome> runChild(const ChildRun& run);

// A child whose standard streams are the caller's own descriptors (named in
// the program's extra_fds; the null device otherwise), run in a process
// group of its own. At its limit the group gets SIGTERM and, when it is
// still there after the grace, SIGKILL (straight away without a grace);
// once the child has exited, whatever it left in its group is killed too.
struct GroupRun {
  base::ProcessSpec program;
  std::chrono::milliseconds limit{std::chrono::seconds(600)};
  std::chrono::milliseconds terminateGrace{0};
};

struct GroupOutcome {
  bool killed = false;  // still running at its limit
  int exitCode = -1;    // -1 when a signal ended it
  int signal = 0;
};

// The end of ctx ends the child as its limit does. A child that cannot be
// started is the platform's error, returned as it is.
base::Result<GroupOutcome> runGroupChild(const base::ContextPtr& ctx, const GroupRun& run);
// For the owner's modal flows, which nothing ends but their own limits.
base::Result<GroupOutcome> runGroupChild(const GroupRun& run);

}  // namespace setupapp
