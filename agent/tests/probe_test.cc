#include "agent/probe.h"

#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "agent/capability.h"
#include "platform/probes/tool_paths.h"
#include "testing/testing.h"

namespace agent {
namespace {

base::Result<std::string> Sh(const std::string& script) { return boundedProbe("/bin/sh", {"-c", script}); }

TEST(BoundedProbeTest, OutcomesTable) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    size_t out_size;
  } cases[] = {
      {"plain output", "printf 'hello\\n'", true, 6},
      {"exactly the limit", "head -c 65536 /dev/zero", true, 65536},
      {"one byte over", "head -c 65537 /dev/zero", false, 0},
      {"far over", "head -c 10000000 /dev/zero", false, 0},
      {"non-zero exit", "echo partial; exit 3", false, 0},
      {"killed by a signal", "kill -9 $$", false, 0},
      // Standard error is never kept, however much there is.
      {"noisy stderr", "head -c 200000 /dev/zero >&2; echo ok", true, 3},
      {"no standard input", "cat; echo done", true, 5},
      // The program ends but something it started keeps the output open.
      {"descendant holds the output", "echo early; sleep 3 &", false, 0},
  };
  for (const auto& c : cases) {
    auto r = Sh(c.script);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.out_size) << c.name;
    } else {
      EXPECT_EQ(r.error(), ErrProbeUnavailable) << c.name;
      EXPECT_EQ(base::Text(r.error()), "resource probe unavailable");
    }
  }
  auto missing = boundedProbe("/nonexistent/olvenray-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ErrProbeUnavailable);
}

TEST(BoundedProbeTest, HangIsCutAtTheDeadline) {
  // The test environment lengthens the limit for slow machines; here a short
  // one shows the cut without a minute's wait.
  testing_support::ScopedEnv limit(kProbeLimitVariable, "1s");
  const auto start = std::chrono::steady_clock::now();
  // The child's own child holds the output open too; both go at the deadline.
  auto r = Sh("sleep 60 & sleep 60; echo late");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrProbeUnavailable);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(40));  // not the minute of either sleep
}

TEST(BoundedProbeTest, LimitIsTwoSecondsUnlessATestSetsIt) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {std::nullopt, std::chrono::seconds(2)},
      {"", std::chrono::seconds(2)},
      {"soon", std::chrono::seconds(2)},
      {"0s", std::chrono::seconds(2)},
      {"-5s", std::chrono::seconds(2)},
      {"90s", std::chrono::seconds(90)},
  };
  for (const auto& c : cases) {
    testing_support::ScopedEnv limit(kProbeLimitVariable, c.value);
    EXPECT_EQ(probeLimit(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(BoundedProbeTest, ProbeOutputFollowsTheCallersContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = probeOutput(ctx, "/bin/sh", {"-c", "echo hi"});
  EXPECT_FALSE(r.ok());
}

// The stand-in tools on this host give the agent's parsers what they need.
TEST(StandInToolsTest, MeasureThisHost) {
  const std::string arch = platform::probes::BuildArchitecture();
  auto cap = capacityFactsFor("", "darwin", arch, boundedProbe);
  ASSERT_TRUE(cap) << "capacity facts from the stand-in tools";
  EXPECT_GT(cap->InstalledMemoryBytes, 0);
  EXPECT_GT(cap->AvailableMemoryBytes, 0);
  EXPECT_LE(cap->AvailableMemoryBytes, cap->InstalledMemoryBytes);
  EXPECT_NE(cap->MemoryPressure, "unknown");
  EXPECT_EQ(appleUnifiedMemoryBytes(boundedProbe), cap->InstalledMemoryBytes);

  auto facts = ProbeFacts();
  EXPECT_EQ(facts["platform"], "darwin");
  EXPECT_EQ(facts["architecture"], arch);
  EXPECT_TRUE(facts.contains("installed_memory_bytes"));

  auto ev = intelCPUFacts("darwin", "amd64", boundedProbe);
  if (arch == "arm64") {
    EXPECT_FALSE(ev.ok());  // no machdep.cpu keys on Apple silicon
    return;
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string text((std::istreambuf_iterator<char>(cpuinfo)), std::istreambuf_iterator<char>());
  if (text.find(" avx2") == std::string::npos || text.find(" sse4_1") == std::string::npos)
    GTEST_SKIP() << "host CPU lacks the features";
  ASSERT_TRUE(ev.ok());
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((**ev)["os_version"], "14.6.1");
  EXPECT_EQ(IntelRuntimePrerequisites(), nullptr);
}

}  // namespace
}  // namespace agent
