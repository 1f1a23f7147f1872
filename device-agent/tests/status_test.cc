/*
 * Tests serviceStatusWriter, which keeps a JSON record of the service's status beside a state
 * file, at the state path plus ".status". The first test checks that each Write replaces the
 * record whole, with mode 0600 and no temporary file left beside it. The second checks that places
 * it cannot write to are skipped without anything being created. The third checks that concurrent
 * writers never let a reader see a partial record.
 */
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

TEST(ServiceStatus, ReplacesTheFileWholeWithNothingLeftBeside) {
  TempDir dir;
  const std::string state = dir / "state.json";
  const serviceStatusWriter status(state);
  // The status path is the state path with ".status" appended, e.g. dir/state.json becomes
  // dir/state.json.status.
  EXPECT_EQ(status.Path(), state + ".status");
  status.Write(product::kStatusWaitingForPlan);
  // The second Write replaces the first. The regex is anchored, so the file must hold exactly one
  // record with a UTC time to the second.
  status.Write(product::kStatusServing);
  EXPECT_THAT(ReadAll(state + ".status"),
              MatchesRegex(R"(\{"status":"serving","updated_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"\})"));
  EXPECT_EQ(Mode(state + ".status"), 0600u);
  // Only the record itself is in the folder, so no temporary copy survives a normal write.
  EXPECT_THAT(Listing(dir.path()), ElementsAre("state.json.status"));
  // Also where the copy is named from the start, and over a copy a killed
  // writer left behind.
  deviceagent_test::WriteFile(dir / ".service-status-123456", "{\"status\":\"ser");
  // The hook is on for this one write and turned off again at 39, so later tests run with the
  // default behaviour.
  base::testhooks::SetNamedTemporariesOnly(true);
  status.Write(product::kStatusStopped);
  base::testhooks::SetNamedTemporariesOnly(false);
  EXPECT_THAT(ReadAll(state + ".status"), ::testing::HasSubstr(R"("status":"stopped")"));
  // The partial ".service-status-123456" file written above is gone as well.
  EXPECT_THAT(Listing(dir.path()), ElementsAre("state.json.status"));
}

TEST(ServiceStatus, UnwritablePlacesAreSkippedSilently) {
  TempDir dir;
  // A folder that does not exist is not created.
  serviceStatusWriter(dir / "missing/state.json").Write(product::kStatusStopped);
  // The state path's folder is a file.
  deviceagent_test::WriteFile(dir / "file", "x");
  serviceStatusWriter(dir / "file/state.json").Write(product::kStatusStopped);
  // The status path itself is a folder.
  std::filesystem::create_directory(dir / "state.json.status");
  serviceStatusWriter(dir / "state.json").Write(product::kStatusStopped);
  // Only the two entries the test made itself are there, so no "missing" folder was created.
  EXPECT_THAT(Listing(dir.path()), ElementsAre("file", "state.json.status"));
  EXPECT_EQ(ReadAll(dir / "file"), "x");
  // The folder standing at the status path is left empty, so no record or temporary file was put
  // inside it.
  EXPECT_TRUE(Listing(dir / "state.json.status").empty());
}

TEST(ServiceStatus, ConcurrentWritesLeaveOneWholeRecord) {
  TempDir dir;
  const std::string state = dir / "state.json";
  const serviceStatusWriter status(state);
  // Written before the reader starts, so the reader's first read already finds a whole record.
  status.Write(product::kStatusServing);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto v = base::json::ParseExact(ReadAll(state + ".status"));
      // Every read is parsed strictly, so an empty or truncated read is counted in bad.
      if (!v.ok()) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      // Four threads each write 200 times (800 writes in all); threads with odd i write serving
      // and even i write waiting-for-plan.
      for (int n = 0; n < 200; ++n) status.Write(i % 2 ? product::kStatusServing : product::kStatusWaitingForPlan);
    });
  }
  for (auto& w : writers) w.join();
  // Stop is set only after all writers are joined, so the reader overlaps every write.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(Listing(dir.path()), ElementsAre("state.json.status"));
}

}  // namespace
}  // namespace deviceagent
