/*
 * Tests runBlocking and waitForNativeCheck against a scripted window backend installed for each
 * test. The test's own thread acts as the main thread, so posted work runs only while it turns the
 * loop. The cases cover work running off that thread, cancel-and-join at the deadline, the
 * parent's end reaching the work, exceptions crossing back, and waits timed on a manual clock.
 */
#include "setup-app/core/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/window/scripted_backend.h"
#include "setup-app/core/failures.h"

namespace setupapp {
namespace {

using namespace std::chrono_literals;

class BlockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<window::ScriptedBackend>(std::vector<nlohmann::json>{}, "");
    window::Install(backend_);
  }
  void TearDown() override { window::Install(nullptr); }
  std::shared_ptr<window::ScriptedBackend> backend_;
};

TEST_F(BlockingTest, WorkRunsOffTheMainThreadWhileTheLoopTurns) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> posted_ran{0};
  auto got = runBlocking(base::Context::Background(), 120s, [&](const base::ContextPtr& ctx) {
    // Work posted to the main loop runs while the caller waits for this.
    backend_->Post([&] { ++posted_ran; });
    while (posted_ran == 0 && !ctx->Done()) std::this_thread::sleep_for(5ms);
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, caller);
  EXPECT_EQ(posted_ran, 1);
}

TEST_F(BlockingTest, AtTheDeadlineTheWorkIsCancelledAndJoined) {
  std::atomic<bool> work_ended{false};
  const auto start = std::chrono::steady_clock::now();
  auto got = runBlocking(base::Context::Background(), 200ms, [&](const base::ContextPtr& ctx) {
    ctx->Wait();  // a call that only ends when cancelled
    work_ended = true;
    return 1;
  });
  EXPECT_FALSE(got.has_value());
  // work_ended being true shows the task was cancelled and then joined before runBlocking
  // returned.
  EXPECT_TRUE(work_ended);  // nothing of the work outlives the call
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(BlockingTest, TheParentsEndReachesTheWork) {
  // The work's wait counts on the test's clock, which shows when it began.
  auto clock = std::make_shared<base::ManualClock>();
  auto [parent, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  std::thread canceller([clock, c = cancel] {
    // Cancelling only once the work is blocked in its wait ensures the cancellation reaches
    // running work.
    EXPECT_TRUE(clock->AwaitWaits(1)) << "the work's wait";
    c();
  });
  auto got = runBlocking(parent, 1h, [](const base::ContextPtr& ctx) {
    ctx->Wait();
    return base::Text(ctx->Err());
  });
  canceller.join();
  // The work still finished, so its answer, the cancellation text, comes back instead of nullopt.
  EXPECT_EQ(got, "context canceled");
}

TEST_F(BlockingTest, AFailureThrownByTheWorkReachesTheCaller) {
  try {
    runBlocking(base::Context::Background(), 10s, [](const base::ContextPtr&) -> int {
      throw ClaudeSetupFailure("Olvenray returned an invalid response.", "renewal_response_invalid");
    });
    FAIL() << "no failure";
  } catch (const ClaudeSetupFailure& f) {
    EXPECT_EQ(f.message, "Olvenray returned an invalid response.");
    EXPECT_EQ(f.code, "renewal_response_invalid");
  }
}

TEST_F(BlockingTest, WaitForNativeCheckTurnsTheMainLoopOrSleeps) {
  int ran = 0;
  backend_->Post([&] { ++ran; });
  auto start = std::chrono::steady_clock::now();
  // 0.1 becomes a 100 ms timeout; the main loop runs the posted increment during it.
  EXPECT_FALSE(waitForNativeCheck(base::Context::Background(), 0.1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(ran, 1);
  std::thread other([&] {
    auto s = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitForNativeCheck(base::Context::Background(), 0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - s, 50ms);
  });
  backend_->Post([&] { ++ran; });
  other.join();
  // The second post lands while only the other thread waits, and nothing turns the loop, so ran
  // stays 1.
  EXPECT_EQ(ran, 1);  // another thread only sleeps
}

// Off the main thread the waits are waits on the caller's clock: a test's
// manual clock governs them, and the caller's end cuts them short.
TEST_F(BlockingTest, WaitsCountOnTheCallersClock) {
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  // Starting at 0 means a nullopt afterwards can only come from runBlocking.
  std::optional<int> got = 0;
  std::atomic<bool> work_ended{false};
  std::thread caller([&, ctx = ctx] {
    got = runBlocking(ctx, 30s, [&](const base::ContextPtr& c) {
      c->Wait();
      work_ended = true;
      return 1;
    });
  });
  ASSERT_TRUE(clock->AwaitWaits(2)) << "the caller's wait and the work's";
  // The work's wait has no deadline, so the earliest wake is the caller's 30 s timeout.
  EXPECT_EQ(clock->NextWake(), clock->Now() + 30s);
  clock->Advance(30s);
  caller.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(work_ended);

  // cancel() ends ctx before the 3600 s timeout, so the check returns true.
  std::thread checker([ctx = ctx] { EXPECT_TRUE(waitForNativeCheck(ctx, 3600)); });
  ASSERT_TRUE(clock->AwaitWaits(1)) << "the check's wait";
  EXPECT_EQ(clock->NextWake(), clock->Now() + 3600s);
  cancel();
  checker.join();
}

}  // namespace
}  // namespace setupapp
