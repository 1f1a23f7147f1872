// The macOS form of EverySignal: sigfillset names every signal there.
#include <signal.h>

#include "base/sys.h"

namespace base::sys {

void EverySignal(sigset_t* set) {
  sigfillset(set);
  sigdelset(set, SIGKILL);
  sigdelset(set, SIGSTOP);
}

}  // namespace base::sys
