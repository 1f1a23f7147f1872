// olvenray-macos-tools: installed as sysctl, vm_stat and sw_vers in the
// build tree; the program's name picks the tool.
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/probes/macos_tools.h"

namespace {
// Reads a whole file into a string. An unreadable path gives an empty string, which the tools
// treat as missing readings.
std::string Slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// Keeps writing after partial writes, and gives up silently on an error or a zero-byte write.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  // The program's base name picks the tool, so a copy or link named vm_stat answers as vm_stat.
  std::string tool = argc > 0 ? argv[0] : "";
  if (auto slash = tool.rfind('/'); slash != std::string::npos) tool = tool.substr(slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // When run under its own name, the first argument names the tool.
  if (tool == "olvenray-macos-tools" && !args.empty()) {  // olvenray-macos-tools sysctl -n ...
    tool = args.front();
    args.erase(args.begin());
  }
  platform::probes::HostReadings host;
  host.meminfo = Slurp("/proc/meminfo");
  host.cpuinfo = Slurp("/proc/cpuinfo");
  struct utsname u {};
  if (::uname(&u) == 0) host.machine = u.machine;
  host.product_version = OLVENRAY_STANDIN_MACOS_VERSION;
  auto r = platform::probes::RunMacTool(tool, args, host);
  WriteAll(1, r.out);
  WriteAll(2, r.err);
  // The tool's status becomes the exit status.
  return r.status;
}
