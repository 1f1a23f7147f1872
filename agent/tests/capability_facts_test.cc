/*
 * Checks the Mac capacity and CPU facts against recorded tool outputs. A FakeProbe answers each
 * command line with set text or a failure and records the order of the calls made, and HealthyMac
 * supplies a machine on which every probe passes. Table tests fix how vm_stat, sysctl and sw_vers
 * output is parsed, the bounds against installed memory, the host reserve and the Intel
 * prerequisites. The ProbeFacts tests check the whole report body for both architectures. The
 * storage and command-lookup tests run in a scratch directory and temporarily replace HOME and
 * PATH.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/capability.h"
#include "agent/tests/fake_probe.h"
#include "platform/probes/tool_paths.h"
#include "testing/scratch.h"

namespace agent {
namespace {

using testing::FakeProbe;
using testing::GiB;
using testing::HealthyMac;
using testing::VmStat;

TEST(AvailablePagesTest, Table) {
  // 16 GiB is 1048576 pages of 16384 bytes, which is the bound in the last cases: 1048575 + 1
  // pages equals installed memory and passes, and one page more fails.
  const int64_t installed = 16 * GiB;
  // Only 16384 and 4096 are accepted page sizes, and 8192 is refused; the last "of" before the
  // size wins, so "8192 of 16384" reads as 16384.
  const std::string head16 = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"16 KiB pages", VmStat(16384, 1000, 500), int64_t(1500) * 16384},
      {"4 KiB pages", VmStat(4096, 10, 20), int64_t(30) * 4096},
      {"8 KiB pages", VmStat(8192, 10, 20), std::nullopt},
      {"no page size", "Mach Virtual Memory Statistics:\nPages free: 1.\nFile-backed pages: 1.\n", std::nullopt},
      {"last of wins", "page size of 8192 of 16384 bytes\nPages free: 1.\nFile-backed pages: 1.\n", int64_t(2) * 16384},
      {"unreadable size", "page size of 16384x bytes\nPages free: 1.\nFile-backed pages: 1.\n", std::nullopt},
      {"one line", "Mach Virtual Memory Statistics: (page size of 16384 bytes)", std::nullopt},
      {"free twice", head16 + "Pages free: 1.\nPages free: 1.\nFile-backed pages: 1.\n", std::nullopt},
      {"leading blank is another name", head16 + " Pages free: 5.\nFile-backed pages: 1.\n", std::nullopt},
      {"file-backed missing", head16 + "Pages free: 5.\n", std::nullopt},
      {"final full stop", head16 + "Pages free:   1234.\nFile-backed pages: 0\n", int64_t(1234) * 16384},
      {"dots both ends", head16 + "Pages free: ..7..\nFile-backed pages: 1\n", int64_t(8) * 16384},
      {"thousands separator", head16 + "Pages free: 1,234.\nFile-backed pages: 1.\n", std::nullopt},
      {"negative", head16 + "Pages free: -1.\nFile-backed pages: 1.\n", std::nullopt},
      {"garbage", head16 + "Pages free: lots\nFile-backed pages: 1.\n", std::nullopt},
      {"other lines ignored", head16 + "Pages wired down: x\nno colon here\nPages free: 1.\nFile-backed pages: 2.\n",
       int64_t(3) * 16384},
      {"value above memory", head16 + "Pages free: 1048577.\nFile-backed pages: 0.\n", std::nullopt},
      {"sum above memory", head16 + "Pages free: 1048576.\nFile-backed pages: 1.\n", std::nullopt},
      {"sum at memory", head16 + "Pages free: 1048575.\nFile-backed pages: 1.\n", installed},
      {"CRLF", head16 + "Pages free: 3.\r\nFile-backed pages: 4.\r\n", int64_t(7) * 16384},
  };
  // Each result is (free + file-backed pages) × page size. For example, "..7.." has its dots
  // trimmed from both ends, so 7 + 1 = 8 pages. A repeated name, a separator, a sign or a leading
  // blank refuses the whole text.
  for (const auto& c : cases) EXPECT_EQ(availablePages(c.text, installed), c.want) << c.name;
}

// hw.memsize must be a positive integer no larger than 2^53 after trimming blanks. Pressure 1, 2
// and 4 map to normal, warning and critical; any other text, "01" and empty included, maps to
// unknown without refusing the facts.
TEST(CapacityFactsTest, MemsizeAndPressureTable) {
  struct Case {
    std::string memsize, pressure;
    bool present;
    std::string pressure_word;
  } cases[] = {
      {"17179869184\n", "1\n", true, "normal"},
      {"17179869184", "2", true, "warning"},
      {" 17179869184 ", "4\n", true, "critical"},
      {"17179869184", "3", true, "unknown"},
      {"17179869184", "0", true, "unknown"},
      {"17179869184", "01", true, "unknown"},
      {"17179869184", "", true, "unknown"},
      {"0", "1", false, ""},
      {"-17179869184", "1", false, ""},
      {"9007199254740993", "1", false, ""},  // 2^53 + 1
      {"16GB", "1", false, ""},
      {"", "1", false, ""},
  };
  for (const auto& c : cases) {
    FakeProbe p = HealthyMac();
    p.Set("sysctl -n hw.memsize", c.memsize);
    p.Set("sysctl -n kern.memorystatus_vm_pressure_level", c.pressure);
    auto cap = capacityFactsFor("", "darwin", "arm64", p.fn());
    ASSERT_EQ(cap.has_value(), c.present) << c.memsize;
    if (cap) {
      EXPECT_EQ(cap->MemoryPressure, c.pressure_word) << c.pressure;
    }
  }
  // 2^53 exactly is accepted (and the page counts fit under it).
  FakeProbe p = HealthyMac();
  // 2^53 itself passes, and HealthyMac's vm_stat gives 1500 × 16384 bytes, well under it; the
  // first argument comes back unchanged as the runtime version.
  p.Set("sysctl -n hw.memsize", "9007199254740992");
  auto cap = capacityFactsFor("b11457", "darwin", "amd64", p.fn());
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->InstalledMemoryBytes, int64_t(1) << 53);
  EXPECT_EQ(cap->AvailableMemoryBytes, 1500 * 16384);
  EXPECT_EQ(cap->RuntimeVersion, "b11457");
}

// In every row, usable accelerator memory is installed minus reserve: 16 GiB keeps 8, 64 GiB keeps
// 48, and at 4 GiB or a single byte the reserve takes it all.
TEST(CapacityFactsTest, HostReserve) {
  struct Case {
    int64_t installed, reserve, apple_usable;
  } cases[] = {{4 * GiB, 4 * GiB, 0}, {16 * GiB, 8 * GiB, 8 * GiB}, {64 * GiB, 16 * GiB, 48 * GiB},
               {1, 1, 0}, {32 * GiB + 3, 8 * GiB, 24 * GiB + 3}};
  for (const auto& c : cases) {
    FakeProbe p = HealthyMac(c.installed);
    // Zero free pages keep the page sum under even a one-byte installed size, which HealthyMac's
    // own vm_stat would exceed.
    p.Set("vm_stat", VmStat(4096, 0, 0));
    auto cap = capacityFactsFor("", "darwin", "arm64", p.fn());
    ASSERT_TRUE(cap) << c.installed;
    EXPECT_EQ(cap->HostReserveBytes, c.reserve) << c.installed;
    auto acc = appleAccelerators(p.fn());
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0]["memory_bytes"].get<int64_t>(), c.apple_usable) << c.installed;
    EXPECT_EQ(acc[0]["vendor"], "apple");
  }
}

TEST(CapacityFactsTest, EveryProbeRunsBeforeAnyIsJudged) {
  FakeProbe p = HealthyMac();
  // hw.memsize is the first probe and it fails, yet the two others still run, in this order,
  // before the facts are refused.
  p.Fail("sysctl -n hw.memsize");
  EXPECT_FALSE(capacityFactsFor("", "darwin", "amd64", p.fn()));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"sysctl -n hw.memsize", "vm_stat",
                                               "sysctl -n kern.memorystatus_vm_pressure_level"}));
  for (const char* failing : {"vm_stat", "sysctl -n kern.memorystatus_vm_pressure_level"}) {
    FakeProbe q = HealthyMac();
    q.Fail(failing);
    EXPECT_FALSE(capacityFactsFor("", "darwin", "arm64", q.fn())) << failing;
  }
  // Other systems and architectures: nothing measured, nothing run.
  for (auto [os, arch] : {std::pair{"linux", "amd64"}, std::pair{"darwin", "386"}, std::pair{"darwin", "x86_64"}}) {
    FakeProbe q = HealthyMac();
    // Only darwin with arm64 or amd64 is measured; "x86_64" is not taken as amd64, and no probe
    // runs at all.
    EXPECT_FALSE(capacityFactsFor("", os, arch, q.fn())) << os << arch;
    EXPECT_TRUE(q.calls.empty());
  }
}

TEST(AppleAcceleratorsTest, UnavailableMemory) {
  // Zero, negative, non-numeric and empty memsize all mean no accelerator.
  for (const char* out : {"0", "-4", "lots", ""}) {
    FakeProbe p;
    p.Set("sysctl -n hw.memsize", out);
    EXPECT_TRUE(appleAccelerators(p.fn()).empty()) << out;
    EXPECT_FALSE(appleUnifiedMemoryBytes(p.fn())) << out;
  }
  // A probe with no answers set likewise yields no accelerator.
  FakeProbe failing;
  EXPECT_TRUE(appleAccelerators(failing.fn()).empty());
  // No upper bound here, unlike the capacity facts.
  FakeProbe huge;
  // 2^60 bytes is far above the 2^53 capacity bound, yet it is accepted here.
  huge.Set("sysctl -n hw.memsize", "1152921504606846976");
  EXPECT_EQ(appleUnifiedMemoryBytes(huge.fn()), int64_t(1) << 60);
}

TEST(IntelEvidenceTest, Table) {
  std::string many;
  // 129 feature names from one probe, which the evidence refuses.
  for (int i = 0; i < 129; ++i) many += "F" + std::to_string(i) + " ";
  // 100 names per probe: each list alone is within bounds, but the "over 128 distinct" case puts
  // the second list in leaf7, so together they give 200 distinct names.
  std::string hundred_a, hundred_b;
  for (int i = 0; i < 100; ++i) {
    hundred_a += "A" + std::to_string(i) + " ";
    hundred_b += "B" + std::to_string(i) + " ";
  }
  struct Case {
    const char* name;
    std::string key, out;  // one answer replaced in a healthy Mac; empty key: none
    bool fail_probe;
    bool ok;
  } cases[] = {
      {"healthy", "", "", false, true},
      {"sw_vers fails", "sw_vers -productVersion", "", true, false},
      {"features probe fails", "sysctl -n machdep.cpu.features", "", true, false},
      {"leaf7 probe fails", "sysctl -n machdep.cpu.leaf7_features", "", true, false},
      {"version without dot", "sw_vers -productVersion", "14\n", false, false},
      {"version with four parts", "sw_vers -productVersion", "14.1.2.3", false, false},
      {"version too long", "sw_vers -productVersion", "14." + std::string(31, '1'), false, false},
      {"129 fields", "sysctl -n machdep.cpu.features", many, false, false},
      {"no fields", "sysctl -n machdep.cpu.leaf7_features", " \n", false, false},
      {"dash survives", "sysctl -n machdep.cpu.features", "SSE4.1-X", false, false},
      {"name too long", "sysctl -n machdep.cpu.features", std::string(33, 'A'), false, false},
      {"over 128 distinct", "sysctl -n machdep.cpu.features", hundred_a, false, false},
  };
  for (const auto& c : cases) {
    FakeProbe p = HealthyMac();
    // Only this case changes two answers, so that the features and leaf7 lists are counted
    // together.
    if (std::string(c.name) == "over 128 distinct") p.Set("sysctl -n machdep.cpu.leaf7_features", hundred_b);
    if (c.fail_probe) p.Fail(c.key);
    else if (!c.key.empty()) p.Set(c.key, c.out);
    auto ev = intelCPUFacts("darwin", "amd64", p.fn());
    EXPECT_EQ(ev.ok(), c.ok) << c.name;
    // Every failing case, whether a probe failure or malformed text, reports
    // ErrIntelEvidenceUnavailable.
    if (!ev.ok()) {
      EXPECT_EQ(ev.error(), ErrIntelEvidenceUnavailable) << c.name;
    }
  }
}

TEST(IntelEvidenceTest, NormalisedSortedDistinct) {
  FakeProbe p = HealthyMac();
  // Names are split on spaces and tabs, upper-cased with "." turned into "_", merged across both
  // probes without duplicates, and sorted, so FMA and AVX2 each appear once.
  p.Set("sysctl -n machdep.cpu.features", "sse4.1 FMA  AVX1.0\tSSE4.2 f16c FMA\n");
  p.Set("sysctl -n machdep.cpu.leaf7_features", "AVX2 avx2 rdwrfsgs\n");
  auto ev = intelCPUFacts("darwin", "amd64", p.fn());
  ASSERT_TRUE(ev.ok());
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ(base::json::Write(**ev).value(),
            R"({"intel_cpu_protocol":1,"os_version":"14.6.1","cpu_features":)"
            R"(["AVX1_0","AVX2","F16C","FMA","RDWRFSGS","SSE4_1","SSE4_2"]})");
  // The evidence produced this way passes validateIntelRuntimeFacts as it stands.
  EXPECT_EQ(validateIntelRuntimeFacts(**ev), nullptr);
}

TEST(IntelEvidenceTest, NeverOnArm) {
  FakeProbe p = HealthyMac();
  // On arm64 the result is ok but empty, and no probe is run.
  auto ev = intelCPUFacts("darwin", "arm64", p.fn());
  ASSERT_TRUE(ev.ok());
  EXPECT_FALSE(ev->has_value());
  EXPECT_TRUE(p.calls.empty());
}

TEST(IntelRuntimeTest, Prerequisites) {
  const base::Error unsupported = ErrIntelRuntimeUnsupported;
  EXPECT_EQ(base::Text(unsupported), "Intel evaluation requires macOS 14 or later and verified CPU instruction support");
  // Requires macOS 14 or later and all six of FMA, SSE4.1, SSE4.2, AVX1.0, F16C and AVX2. A bare
  // "14" is malformed evidence rather than an old system, so it gives the evidence error.
  struct Case {
    const char* name;
    std::string version, features, leaf7;
    base::Error want;
  } cases[] = {
      {"14 with all six", "14.0", "FMA SSE4.1 SSE4.2 AVX1.0 F16C", "AVX2", nullptr},
      {"15.1.1", "15.1.1", "FMA SSE4.1 SSE4.2 AVX1.0 F16C", "AVX2", nullptr},
      {"13.6.1 with all six", "13.6.1", "FMA SSE4.1 SSE4.2 AVX1.0 F16C", "AVX2", unsupported},
      {"missing AVX2", "14.5", "FMA SSE4.1 SSE4.2 AVX1.0 F16C", "BMI1", unsupported},
      {"missing F16C", "14.5", "FMA SSE4.1 SSE4.2 AVX1.0", "AVX2", unsupported},
      {"bare 14", "14", "FMA SSE4.1 SSE4.2 AVX1.0 F16C", "AVX2", ErrIntelEvidenceUnavailable},
  };
  for (const auto& c : cases) {
    FakeProbe p = HealthyMac();
    p.Set("sw_vers -productVersion", c.version);
    p.Set("sysctl -n machdep.cpu.features", c.features);
    p.Set("sysctl -n machdep.cpu.leaf7_features", c.leaf7);
    EXPECT_EQ(intelRuntimePrerequisitesWith(p.fn()), c.want) << c.name;
  }
  // Evidence from elsewhere is checked as strictly.
  auto bad = base::json::Value::parse(R"({"os_version":"14.1","cpu_features":["AVX1_0","AVX2","FMA","F16C","SSE4_1",7]})");
  // A numeric entry (7 in place of SSE4_2), a lower-case name or a numeric os_version each count
  // as unsupported, not as unavailable evidence.
  EXPECT_EQ(validateIntelRuntimeFacts(bad), unsupported);
  auto lower = base::json::Value::parse(
      R"({"os_version":"14.1","cpu_features":["AVX1_0","AVX2","FMA","F16C","SSE4_1","SSE4_2","avx"]})");
  EXPECT_EQ(validateIntelRuntimeFacts(lower), unsupported);
  EXPECT_EQ(validateIntelRuntimeFacts(base::json::Value::parse(R"({"os_version":14})")), unsupported);
}

// Fixed sources beside the probe: 123456789 free bytes, docker as the only available command, and
// two runtime names that come back as adapter availability.
FactSources Sources(const std::string& arch, FakeProbe& probe) {
  FactSources s;
  s.architecture = arch;
  s.probe = probe.fn();
  s.free_storage = [] { return int64_t(123456789); };
  s.command_available = [](const std::string& name) { return name == "docker"; };
  s.runtime_names = [] { return base::json::Value::parse(R"([{"name":"llamacpp"},{"name":"ollama"}])"); };
  return s;
}

TEST(ProbeFactsTest, BothArchitectures) {
  FakeProbe arm = HealthyMac(64 * GiB);
  auto facts = probeFactsWith(Sources("arm64", arm));
  // With 64 GiB installed, a 16 GiB reserve leaves 51539607552 (48 GiB) for both the accelerator
  // and usable memory, and available memory is 1500 × 16384 = 24576000.
  EXPECT_EQ(reportBody(facts).value(),
            R"({"facts":{"accelerators":[{"memory_bytes":51539607552,"vendor":"apple"}],)"
            R"("adapter_availability":[{"name":"llamacpp"},{"name":"ollama"}],"architecture":"arm64",)"
            R"("available_memory_bytes":24576000,"free_storage_bytes":123456789,"host_reserve_bytes":17179869184,)"
            R"("installed_memory_bytes":68719476736,"memory_pressure":"normal","platform":"darwin",)"
            R"("runtime_prerequisites":{"docker":true},"runtime_version":"","usable_memory_bytes":51539607552}})");
  // The accelerator's hw.memsize first, then the three capacity probes.
  EXPECT_EQ(arm.calls.size(), 4u);
  EXPECT_EQ(arm.calls.front(), "sysctl -n hw.memsize");

  // amd64 gets no accelerator and zero usable memory, and its three calls are only the capacity
  // probes; the Intel CPU probes are not run here.
  FakeProbe intel = HealthyMac(16 * GiB);
  auto s = Sources("amd64", intel);
  s.command_available = [](const std::string&) { return false; };
  auto f2 = probeFactsWith(s);
  EXPECT_EQ(f2["architecture"], "amd64");
  EXPECT_EQ(f2["accelerators"], base::json::Value::array());
  EXPECT_EQ(f2["usable_memory_bytes"], 0);
  EXPECT_EQ(f2["runtime_prerequisites"]["docker"], false);
  EXPECT_EQ(f2["installed_memory_bytes"].get<int64_t>(), 16 * GiB);
  EXPECT_EQ(intel.calls.size(), 3u);
}

TEST(ProbeFactsTest, UnmeasurableCapacityLeavesTheOtherFacts) {
  for (const char* arch : {"arm64", "amd64"}) {
    FakeProbe p = HealthyMac();
    // 8 KiB pages make capacity unmeasurable, so every capacity key, runtime_version included, is
    // left out while storage and platform stay.
    p.Set("vm_stat", VmStat(8192, 1, 1));
    auto facts = probeFactsWith(Sources(arch, p));
    for (const char* k : {"installed_memory_bytes", "available_memory_bytes", "host_reserve_bytes",
                          "memory_pressure", "runtime_version"})
      EXPECT_FALSE(facts.contains(k)) << arch << " " << k;
    EXPECT_EQ(facts["free_storage_bytes"], 123456789);
    EXPECT_EQ(facts["platform"], "darwin");
  }
  // Nothing measurable at all: neutral values.
  FakeProbe none;
  // A probe with no answers set removes the accelerator as well.
  auto facts = probeFactsWith(Sources("arm64", none));
  EXPECT_EQ(facts["accelerators"], base::json::Value::array());
  EXPECT_EQ(facts["usable_memory_bytes"], 0);
}

class TempDir : public testing_support::ScratchDir {
 public:
  TempDir() : ScratchDir("olv-facts") {}
};

TEST(FreeStorageTest, WalksUpToAnExistingDirectory) {
  TempDir home;
  const std::string support = home.path() + "/Library/Application Support";
  std::filesystem::create_directories(support);
  std::vector<std::string> measured;
  auto measure = [&](const std::string& p) {
    measured.push_back(p);
    return statfsBytes(p);
  };
  // Each path is measured, then its parent, until one succeeds; here the first two paths do not
  // exist, so three are tried.
  int64_t bytes = storageBytesAt(support + "/olvenray-device-agent/models", measure);
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(measured, (std::vector<std::string>{support + "/olvenray-device-agent/models",
                                                support + "/olvenray-device-agent", support}));

  // Reaching the top without an existing directory gives 0 and ends.
  auto never = [](const std::string& p) -> base::Result<int64_t> { return base::ErrnoError("statfs", p, ENOENT); };
  // Absolute and relative paths both end with 0 once no parent is left.
  EXPECT_EQ(storageBytesAt("/a/b/c", never), 0);
  EXPECT_EQ(storageBytesAt("a/b", never), 0);
  // Any other failure, or a negative figure, is 0 too.
  auto denied = [](const std::string& p) -> base::Result<int64_t> { return base::ErrnoError("statfs", p, EACCES); };
  EXPECT_EQ(storageBytesAt(support, denied), 0);
  EXPECT_EQ(storageBytesAt(support, [](const std::string&) -> base::Result<int64_t> { return int64_t(-5); }), 0);

  // statfsBytes reports a missing path as a not-exist error, and that error is the one the walk
  // climbs past.
  EXPECT_TRUE(base::IsNotExist(statfsBytes(home.path() + "/missing").error()));
}

TEST(FreeStorageTest, HomeDecides) {
  TempDir home;
  std::filesystem::create_directories(home.path() + "/Library/Application Support/olvenray-device-agent/models");
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // freeStorageBytes measures under HOME; with HOME unset it gives 0.
  EXPECT_GT(freeStorageBytes(), 0);
  ::unsetenv("HOME");
  EXPECT_EQ(freeStorageBytes(), 0);
  // HOME is put back only when it was set before.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(CommandAvailableTest, SearchPathOnly) {
  TempDir dir;
  const std::string docker = dir.path() + "/docker";
  { std::ofstream(docker) << "#!/bin/sh\nexit 0\n"; }
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.path()).c_str(), 1);
  ::chmod(docker.c_str(), 0644);
  // A file found on the search path but not executable counts as unavailable, and the missing
  // first PATH entry is skipped.
  EXPECT_FALSE(commandAvailable("docker"));
  ::chmod(docker.c_str(), 0755);
  EXPECT_TRUE(commandAvailable("docker"));
  EXPECT_FALSE(commandAvailable("no-such-tool-olvenray"));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace agent
