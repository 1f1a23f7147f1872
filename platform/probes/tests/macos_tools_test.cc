/*
 * Exercises RunMacTool against synthetic readings built by Host, table-driven where the cases
 * share a shape, and checks that the tool paths name runnable absolute files. The expected outputs
 * are worked out from Host's fixed meminfo and cpuinfo texts, so changing its defaults changes
 * them.
 */
#include "platform/probes/macos_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/probes/tool_paths.h"

namespace platform::probes {
namespace {

// The defaults are 16 GiB total, 4 GiB free and 6 GiB available, in kB as /proc prints them. That
// makes hw.memsize 16777216 × 1024 = 17179869184, and since 6 of 16 is above the 20% line, the
// pressure level is 1.
HostReadings Host(const std::string& machine, long long total_kb = 16777216, long long free_kb = 4194304,
                  long long avail_kb = 6291456) {
  HostReadings h;
  h.meminfo = "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree:        " + std::to_string(free_kb) +
              " kB\nMemAvailable:   " + std::to_string(avail_kb) +
              " kB\nActive:  1024 kB\nInactive:  2048 kB\nUnevictable: 0 kB\nAnonPages: 4096 kB\n";
  // Only the first flags line counts, and bmi2 and avx512f are outside the tables, so they are
  // never printed.
  h.cpuinfo =
      "processor\t: 0\nflags\t\t: fpu vme sse sse2 ssse3 fma cx16 sse4_1 sse4_2 popcnt avx f16c rdrand avx2 bmi2 "
      "avx512f\n\nprocessor\t: 1\nflags\t\t: fpu\n";
  h.machine = machine;
  h.product_version = "14.6.1";
  return h;
}

TEST(MacToolsTest, SysctlKeys) {
  struct Case {
    std::string machine;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"x86_64", {"-n", "hw.memsize"}, 0, "17179869184\n"},
      {"x86_64", {"hw.memsize"}, 0, "hw.memsize: 17179869184\n"},
      {"x86_64", {"-n", "kern.memorystatus_vm_pressure_level"}, 0, "1\n"},
      // Only the features the agent checks, under macOS's names.
      {"x86_64", {"-n", "machdep.cpu.features"}, 0, "FMA SSE4.1 SSE4.2 AVX1.0 F16C\n"},
      {"x86_64", {"-n", "machdep.cpu.leaf7_features"}, 0, "AVX2\n"},
      // Apple silicon has no such keys.
      {"aarch64", {"-n", "machdep.cpu.features"}, 1, ""},
      {"aarch64", {"-n", "hw.memsize"}, 0, "17179869184\n"},
      {"x86_64", {"-n", "kern.no_such_key"}, 1, ""},
      {"x86_64", {"-n"}, 64, ""},
  };
  for (const auto& c : cases) {
    auto r = RunMacTool("sysctl", c.args, Host(c.machine));
    // The failure message names the machine and the last argument so the cases can be told apart.
    EXPECT_EQ(r.status, c.status) << c.machine << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.machine << " " << c.args.back();
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

TEST(MacToolsTest, PressureLevelFollowsAvailableShare) {
  struct Case {
    long long avail_kb;
    std::string level;
  } cases[] = {{1000, "1\n"}, {200, "1\n"}, {199, "2\n"}, {100, "2\n"}, {99, "4\n"}, {0, "4\n"}};
  for (const auto& c : cases) {
    auto r = RunMacTool("sysctl", {"-n", "kern.memorystatus_vm_pressure_level"}, Host("x86_64", 1000, 0, c.avail_kb));
    EXPECT_EQ(r.out, c.level) << c.avail_kb;
  }
}

TEST(MacToolsTest, VmStatPagesInMacFormat) {
  auto x86 = RunMacTool("vm_stat", {}, Host("x86_64"));
  ASSERT_EQ(x86.status, 0);
  EXPECT_EQ(x86.out.substr(0, x86.out.find('\n')), "Mach Virtual Memory Statistics: (page size of 4096 bytes)");
  // free 4 GiB in 4 KiB pages; file-backed is what MemAvailable adds to it.
  EXPECT_TRUE(std::regex_search(x86.out, std::regex("\nPages free: +1048576\\.\n"))) << x86.out;
  // (6291456 − 4194304) kB is 2 GiB, which is 524288 pages of 4096 bytes.
  EXPECT_TRUE(std::regex_search(x86.out, std::regex("\nFile-backed pages: +524288\\.\n"))) << x86.out;

  auto arm = RunMacTool("vm_stat", {}, Host("arm64"));
  ASSERT_EQ(arm.status, 0);
  EXPECT_NE(arm.out.find("(page size of 16384 bytes)"), std::string::npos);
  // The same 4 GiB free, counted in 16384-byte pages.
  EXPECT_TRUE(std::regex_search(arm.out, std::regex("\nPages free: +262144\\.\n"))) << arm.out;

  // vm_stat takes no arguments at all, so a count option fails.
  EXPECT_NE(RunMacTool("vm_stat", {"-c", "1"}, Host("x86_64")).status, 0);
  HostReadings empty;
  // Empty readings have no MemTotal, so vm_stat fails.
  EXPECT_NE(RunMacTool("vm_stat", {}, empty).status, 0);
}

TEST(MacToolsTest, SwVers) {
  EXPECT_EQ(RunMacTool("sw_vers", {"-productVersion"}, Host("x86_64")).out, "14.6.1\n");
  EXPECT_NE(RunMacTool("sw_vers", {}, Host("x86_64")).out.find("ProductVersion:\t\t14.6.1\n"), std::string::npos);
  EXPECT_NE(RunMacTool("sw_vers", {"-bogus"}, Host("x86_64")).status, 0);
  EXPECT_NE(RunMacTool("ls", {}, Host("x86_64")).status, 0);
}

TEST(ToolPathsTest, AbsoluteExecutablesNeverTheHostSysctl) {
  for (const char* p : {SysctlPath(), VmStatPath(), SwVersPath()}) {
    std::string path = p;
    ASSERT_EQ(path.front(), '/') << path;
    EXPECT_EQ(::access(p, X_OK), 0) << path;
#if !defined(__APPLE__)
    // Off macOS, the paths must never be the host's own sysctl.
    EXPECT_NE(path, "/usr/sbin/sysctl");
    EXPECT_NE(path, "/sbin/sysctl");
#endif
  }
  std::string arch = BuildArchitecture();
  EXPECT_TRUE(arch == "amd64" || arch == "arm64") << arch;
}

}  // namespace
}  // namespace platform::probes
