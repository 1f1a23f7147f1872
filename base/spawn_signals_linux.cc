// The Linux form of EverySignal. There is no plain POSIX form: sigfillset
// would leave glibc's own two signals ignored in the child, so Linux builds
// with OLVENRAY_POSIX_FORMS take this form too.
#include <signal.h>

#include <cstddef>
#include <iterator>

#include "base/sys.h"

namespace base::sys {

// glibc's sigaddset refuses its own signals as well: their bits are set in
// the set's words.
void EverySignal(sigset_t* set) {
  sigfillset(set);
#ifdef __GLIBC__
  constexpr size_t kBits = 8 * sizeof set->__val[0];
  for (int sig = 1; sig < NSIG && static_cast<size_t>(sig - 1) < kBits * std::size(set->__val); ++sig)
    set->__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
#endif
  sigdelset(set, SIGKILL);
  sigdelset(set, SIGSTOP);
}

}  // namespace base::sys
