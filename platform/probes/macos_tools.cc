/*
 * Answers sysctl, vm_stat and sw_vers invocations in macOS's output format from text read off a
 * Linux host. Each tool parses its arguments and refuses unsupported ones with a usage line. It
 * then derives its values from the /proc/meminfo and /proc/cpuinfo texts through MeminfoBytes and
 * CpuFlags. RunMacTool dispatches on the tool name, and every function works only on the readings
 * it is given.
 */
#include "platform/probes/macos_tools.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace platform::probes {
namespace {

bool IsArm(const HostReadings& h) { return h.machine == "aarch64" || h.machine == "arm64"; }

// A /proc/meminfo field in bytes; -1 when absent.
int64_t MeminfoBytes(const std::string& meminfo, const std::string& name) {
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    // Matching the name plus its colon keeps "Active" from matching a line such as
    // "Active(anon):".
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    long long kb = 0;
    // sscanf skips the padding, so "MemTotal:       16777216 kB" reads 16777216 and gives
    // 17179869184 bytes; a field with no number counts as absent.
    if (std::sscanf(line.c_str() + name.size() + 1, "%lld", &kb) != 1) return -1;
    return static_cast<int64_t>(kb) * 1024;
  }
  return -1;
}

std::set<std::string> CpuFlags(const std::string& cpuinfo) {
  std::set<std::string> flags;
  std::istringstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    // Only lines starting with "flags" are read, and of those only the first.
    if (line.compare(0, 5, "flags") != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string w;
    while (words >> w) flags.insert(w);
    break;  // every core lists the same flags
  }
  return flags;
}

// Only the features the agent looks at, under macOS's names and in the
// order macOS lists them; a full Linux flag list would be far longer than
// anything macOS prints.
std::string CpuFeatures(const std::set<std::string>& flags, bool leaf7) {
  static const std::pair<const char*, const char*> kBasic[] = {
      {"fma", "FMA"}, {"sse4_1", "SSE4.1"}, {"sse4_2", "SSE4.2"}, {"avx", "AVX1.0"}, {"f16c", "F16C"}};
  static const std::pair<const char*, const char*> kLeaf7[] = {{"avx2", "AVX2"}};
  std::string out;
  // Appends in table order, not the set's sorted order, so the output follows macOS's ordering;
  // flags outside the table, such as avx512f, are dropped.
  auto add = [&](const auto& table) {
    for (const auto& [linux_name, mac_name] : table) {
      if (!flags.count(linux_name)) continue;
      if (!out.empty()) out += ' ';
      out += mac_name;
    }
  };
  // The two keys never overlap: the leaf-7 key lists only AVX2, the other only the basic features.
  if (leaf7) add(kLeaf7); else add(kBasic);
  return out;
}

// kern.memorystatus_vm_pressure_level: 1 normal, 2 warning, 4 critical,
// judged by the share of memory still available.
int PressureLevel(int64_t total, int64_t available) {
  if (total <= 0 || available < 0) return 1;
  // Multiplying instead of dividing keeps the comparison in integers. With a total of 1000, an
  // available 200 gives 2000 >= 2000, which is level 1; 199 drops to level 2, and 99 falls below
  // the 10% line to level 4.
  if (available * 10 >= total * 2) return 1;
  if (available * 10 >= total) return 2;
  return 4;
}

ToolOutput Sysctl(const std::vector<std::string>& args, const HostReadings& h) {
  ToolOutput r;
  bool values_only = false;
  std::vector<std::string> keys;
  for (const auto& a : args) {
    if (a == "-n") {
      values_only = true;
    } else if (!a.empty() && a[0] == '-') {
      r.status = 64;
      r.err = "usage: sysctl [-n] name ...\n";
      return r;
    } else {
      keys.push_back(a);
    }
  }
  if (keys.empty()) {
    r.status = 64;
    r.err = "usage: sysctl [-n] name ...\n";
    return r;
  }
  const int64_t total = MeminfoBytes(h.meminfo, "MemTotal");
  const int64_t available = MeminfoBytes(h.meminfo, "MemAvailable");
  for (const auto& key : keys) {
    std::string value;
    bool known = true;
    // Without a MemTotal reading, the memory keys are reported as unknown rather than as zero.
    if (key == "hw.memsize" && total > 0) {
      value = std::to_string(total);
    } else if (key == "kern.memorystatus_vm_pressure_level" && total > 0) {
      value = std::to_string(PressureLevel(total, available));
    } else if ((key == "machdep.cpu.features" || key == "machdep.cpu.leaf7_features") && !IsArm(h)) {
      value = CpuFeatures(CpuFlags(h.cpuinfo), key == "machdep.cpu.leaf7_features");
    } else {
      known = false;
    }
    // An unknown key sets status 1, but the remaining keys are still answered.
    if (!known) {
      r.status = 1;
      r.err += "sysctl: unknown oid '" + key + "'\n";
      continue;
    }
    // With -n only the value is printed; otherwise each line reads "key: value".
    r.out += values_only ? value + "\n" : key + ": " + value + "\n";
  }
  return r;
}

void Stat(std::string& out, const char* name, int64_t pages) {
  char line[128];
  // Puts the name left-aligned in 31 columns and the count right-aligned in 16, followed by a
  // period, as vm_stat prints them.
  std::snprintf(line, sizeof line, "%-31s%16" PRId64 ".\n", name, pages);
  out += line;
}

ToolOutput VmStat(const std::vector<std::string>& args, const HostReadings& h) {
  ToolOutput r;
  if (!args.empty()) {
    r.status = 64;
    r.err = "usage: vm_stat [[-c count] interval]\n";
    return r;
  }
  const int64_t total = MeminfoBytes(h.meminfo, "MemTotal");
  const int64_t free_b = MeminfoBytes(h.meminfo, "MemFree");
  const int64_t avail = MeminfoBytes(h.meminfo, "MemAvailable");
  // All three fields are needed; if one is missing, the output is the failure line vm_stat prints
  // when its statistics call fails.
  if (total <= 0 || free_b < 0 || avail < 0) {
    r.status = 1;
    r.err = "vm_stat: host_statistics64 failed\n";
    return r;
  }
  // Pages are 16 KiB on ARM and 4 KiB otherwise, so 4 GiB free is 1048576 pages on x86 and 262144
  // on ARM.
  const int64_t page = IsArm(h) ? 16384 : 4096;
  auto pages = [&](const char* field) {
    int64_t b = MeminfoBytes(h.meminfo, field);
    return b < 0 ? 0 : b / page;
  };
  // macOS counts reclaimable file cache as file-backed pages; here that is
  // what Linux adds to free memory to get MemAvailable.
  const int64_t file_backed = avail > free_b ? (avail - free_b) / page : 0;
  r.out = "Mach Virtual Memory Statistics: (page size of " + std::to_string(page) + " bytes)\n";
  Stat(r.out, "Pages free:", free_b / page);
  Stat(r.out, "Pages active:", pages("Active"));
  Stat(r.out, "Pages inactive:", pages("Inactive"));
  // Counts with no reading behind them print as zero, here and for throttled and purgeable pages.
  Stat(r.out, "Pages speculative:", 0);
  Stat(r.out, "Pages throttled:", 0);
  Stat(r.out, "Pages wired down:", pages("Unevictable"));
  Stat(r.out, "Pages purgeable:", 0);
  Stat(r.out, "File-backed pages:", file_backed);
  Stat(r.out, "Anonymous pages:", pages("AnonPages"));
  return r;
}

ToolOutput SwVers(const std::vector<std::string>& args, const HostReadings& h) {
  ToolOutput r;
  if (args.empty()) {
    r.out = "ProductName:\t\tmacOS\nProductVersion:\t\t" + h.product_version + "\nBuildVersion:\t\tOLV0000\n";
  } else if (args.size() == 1 && args[0] == "-productName") {
    r.out = "macOS\n";
  } else if (args.size() == 1 && args[0] == "-productVersion") {
    r.out = h.product_version + "\n";
  } else if (args.size() == 1 && args[0] == "-buildVersion") {
    r.out = "OLV0000\n";
  } else {
    // Any other argument, or more than one, is a usage error with status 1, unlike the status 64
    // the other tools use.
    r.status = 1;
    r.err = "usage: sw_vers [-productName|-productVersion|-buildVersion]\n";
  }
  return r;
}

}  // namespace

// An unknown name gets status 64 and a line naming the three tools.
ToolOutput RunMacTool(const std::string& tool, const std::vector<std::string>& args, const HostReadings& host) {
  if (tool == "sysctl") return Sysctl(args, host);
  if (tool == "vm_stat") return VmStat(args, host);
  if (tool == "sw_vers") return SwVers(args, host);
  ToolOutput r;
  r.status = 64;
  r.err = "olvenray-macos-tools: run as sysctl, vm_stat or sw_vers\n";
  return r;
}

}  // namespace platform::probes
