// The Linux form of file_times.h.
#include "base/file_times.h"

namespace base {

FileTimes TimesOf(const struct stat& st) { return {st.st_mtim, st.st_ctim}; }

}  // namespace base
