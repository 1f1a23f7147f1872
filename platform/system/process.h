#pragma once
// What the guardian needs of the system about processes: its own program,
// and what proving a process group gone takes. On Linux a dead
// member stays in its group until its parent reaps it, and a member orphaned
// by its parent's exit goes to init (or a container's first process), which
// may never reap it; so whoever proves the group gone adopts its orphaned
// descendants and reaps them itself. On a Mac orphans go to launchd, which
// reaps them, and there is nothing to adopt.
#include <string>

#include "base/error.h"

namespace platform {

// Absolute path of this program's executable; "" when the system cannot
// tell.
std::string SelfExecutable();

// Makes descendants orphaned from now on this process's children (Linux:
// child subreaper; a Mac: nothing to do). The error carries the system's code.
base::Error AdoptOrphanedDescendants();

// Reaps every child of ours that has exited, without waiting. Call it only
// once the children we hold handles for are reaped, or it takes theirs.
void ReapExitedChildren();

}  // namespace platform
