#pragma once
// The stand-in for macOS's sysctl, vm_stat and sw_vers on a host that lacks
// them: the few keys the device agent reads, in macOS's own output format,
// measured from this host's /proc. Kept free of the rest of the code base so
// the tool is one small program.
#include <string>
#include <vector>

namespace platform::probes {

struct HostReadings {
  std::string meminfo;         // text of /proc/meminfo
  std::string cpuinfo;         // text of /proc/cpuinfo
  std::string machine;         // uname machine: "x86_64", "aarch64", "arm64"
  std::string product_version; // the macOS version the stand-in reports
};

struct ToolOutput {
  int status = 0;
  std::string out, err;
};

// Runs the tool named `tool` ("sysctl", "vm_stat" or "sw_vers") with its
// arguments (without the program name).
ToolOutput RunMacTool(const std::string& tool, const std::vector<std::string>& args, const HostReadings& host);

}  // namespace platform::probes
