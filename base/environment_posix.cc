/*
 * Returns the process environment through the POSIX `environ` global.
 */
#include "base/sys.h"

extern char** environ;

namespace base::sys {

char** Environment() { return environ; }

}  // namespace base::sys
