// Never a tool found on PATH: only the build's own stand-in.
#include "platform/installer/package_tools.h"

namespace platform::installer {

const char* PkgutilPath() { return OLVENRAY_PACKAGE_TOOLS_STANDIN "/pkgutil"; }
const char* SpctlPath() { return OLVENRAY_PACKAGE_TOOLS_STANDIN "/spctl"; }
const char* XcrunPath() { return OLVENRAY_PACKAGE_TOOLS_STANDIN "/xcrun"; }

}  // namespace platform::installer
