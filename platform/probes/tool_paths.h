#pragma once
// Where the agent finds the macOS measuring tools, and which architecture
// this build reports. On macOS these are the system's own tools; elsewhere
// they are our stand-in (olvenray-macos-tools) at paths fixed at build time.
// Always absolute, always run without a shell.
#include <string>

namespace platform::probes {

const char* SysctlPath();  // /usr/sbin/sysctl on macOS
const char* VmStatPath();  // /usr/bin/vm_stat on macOS
const char* SwVersPath();  // /usr/bin/sw_vers on macOS
// lsof is the system's own everywhere: /usr/sbin/lsof on macOS, Debian's
// /usr/bin/lsof here.
const char* LsofPath();

// The build's architecture word: "amd64" or "arm64".
const char* BuildArchitecture();

}  // namespace platform::probes
