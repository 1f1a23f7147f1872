#include "base/signals.h"
#include "setup-app/entry.h"

int main(int argc, char** argv) {
  // Helper modes and windows alike feed children on pipes: a reader gone
  // must be a failure, never the program's end (macOS raises the signal for
  // the whole process).
  base::IgnoreBrokenPipes();
  return setupapp::Main(argc, argv);
}
