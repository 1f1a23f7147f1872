#include "device-agent/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "device-agent/tests/files_fixture.h"

namespace deviceagent {
namespace {

using deviceagent_test::Listing;
using deviceagent_test::Mode;
using deviceagent_test::ReadAll;
using deviceagent_test::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(ServiceStatus, ExactBytes) {
  // 2026-03-01T08:15:42Z
  base::SysTime t{std::chrono::seconds(1772352942) + std::chrono::milliseconds(999)};
  EXPECT_EQ(*encodeServiceStatus(kStatusServing, t), R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z"})");
}

TEST(ServiceStatus, ReplacesTheFileWholeWithNothingLeftBeside) {
  TempDir dir;
  const std::string state = dir / "state.json";
  serviceStatus(state, kStatusWaitingForPlan);
  serviceStatus(state, kStatusServing);
  EXPECT_THAT(ReadAll(state + ".status"),
              MatchesRegex(R"(\{"status":"serving","updated_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"\})"));
  EXPECT_EQ(Mode(state + ".status"), 0600u);
  EXPECT_THAT(Listing(dir.path()), ElementsAre("state.json.status"));
  // Also where the copy is named from the start, and over a copy a killed
  // writer left behind.
  deviceagent_test::WriteFile(dir / ".service-status-123456", "{\"status\":\"ser");
  base::testhooks::SetNamedTemporariesOnly(true);
  serviceStatus(state, kStatusStopped);
  base::testhooks::SetNamedTemporariesOnly(false);
  EXPECT_THAT(ReadAll(state + ".status"), ::testing::HasSubstr(R"("status":"stopped")"));
  EXPECT_THAT(Listing(dir.path()), ElementsAre("state.json.status"));
}

TEST(ServiceStatus, UnwritablePlacesAreSkippedSilently) {
  TempDir dir;
  // A folder that does not exist is not created.
  serviceStatus(dir / "missing/state.json", kStatusStopped);
  // The state path's folder is a file.
  deviceagent_test::WriteFile(dir / "file", "x");
  serviceStatus(dir / "file/state.json", kStatusStopped);
  // The status path itself is a folder.
  std::filesystem::create_directory(dir / "state.json.status");
  serviceStatus(dir / "state.json", kStatusStopped);
  EXPECT_THAT(Listing(dir.path()), ElementsAre("file", "state.json.status"));
  EXPECT_EQ(ReadAll(dir / "file"), "x");
  EXPECT_TRUE(Listing(dir / "state.json.status").empty());
}

TEST(ServiceStatus, ConcurrentWritersLeaveOneWholeRecord) {
  TempDir dir;
  const std::string state = dir / "state.json";
  serviceStatus(state, kStatusServing);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto v = base::json::ParseExact(ReadAll(state + ".status"));
      if (!v.ok()) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) serviceStatus(state, i % 2 ? kStatusServing : kStatusWaitingForPlan);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(Listing(dir.path()), ElementsAre("state.json.status"));
}

}  // namespace
}  // namespace deviceagent
