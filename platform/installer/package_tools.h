#pragma once
// The tools that check an installer package before macOS Installer gets
// it: pkgutil (signature, expansion), spctl (Gatekeeper) and xcrun
// (stapler). On macOS the system's own; elsewhere our stand-in
// (standin/standin_package.h), which answers from a package of its own form
// with the same arguments and exit statuses. Always absolute, run without a
// shell.
namespace platform::installer {

const char* PkgutilPath();  // /usr/sbin/pkgutil on macOS
const char* SpctlPath();    // /usr/sbin/spctl on macOS
const char* XcrunPath();    // /usr/bin/xcrun on macOS

}  // namespace platform::installer
