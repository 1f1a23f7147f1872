/*
 * Gives the absolute system paths of pkgutil, spctl and xcrun on macOS.
 */
#include "platform/installer/package_tools.h"

namespace platform::installer {

const char* PkgutilPath() { return "/usr/sbin/pkgutil"; }
const char* SpctlPath() { return "/usr/sbin/spctl"; }
const char* XcrunPath() { return "/usr/bin/xcrun"; }

}  // namespace platform::installer
