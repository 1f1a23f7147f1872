#pragma once

namespace setupapp {

// The windowed start: picks the window backend, builds the main window and
// runs its loop; returns the exit status.
int runWindowedApp(int argc, char** argv);

}  // namespace setupapp
