// The macOS form of file_times.h.
#include "base/file_times.h"

namespace base {

FileTimes TimesOf(const struct stat& st) { return {st.st_mtimespec, st.st_ctimespec}; }

}  // namespace base
