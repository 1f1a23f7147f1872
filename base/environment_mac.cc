// The macOS form: `environ` is the main program's, not reachable from the
// bundle's loaded libraries, so the environment is asked of the system.
#include <crt_externs.h>

#include "base/sys.h"

namespace base::sys {

char** Environment() { return *_NSGetEnviron(); }

}  // namespace base::sys
