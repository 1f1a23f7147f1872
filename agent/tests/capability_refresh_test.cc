#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/capability.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// Counts refreshes and lets the test wait for a number of them.
struct Refreshes {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  void Hit() {
    std::lock_guard<std::mutex> l(mu);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 60s, [&] { return count >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> l(mu);
    return count;
  }
};

// The refreshes' times after the start, on a clock that moves on by itself
// whenever the task waits.
struct Schedule {
  base::ManualClockPtr clock = base::ManualClock::Jumping();
  base::Clock::time_point start = clock->Now();
  std::vector<std::chrono::milliseconds> refreshes;
  void Hit() { refreshes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - start)); }
};

TEST(MaintainCapabilityTest, RefreshesAtOnceThenOnEveryTickUntilCancelled) {
  Schedule s;
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), s.clock);
  std::vector<std::string> lines;
  maintainCapabilityEvery(
      ctx, 20s,
      [&, cancel = cancel]() -> base::Error {
        s.Hit();
        if (s.refreshes.size() == 4) cancel();
        return base::NewError("capability status unavailable");
      },
      [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(s.refreshes, (std::vector<std::chrono::milliseconds>{0s, 20s, 40s, 60s}));
  // Every failed refresh while the task lived gave the same fixed line; the
  // one the end cut short gave none.
  EXPECT_EQ(lines, std::vector<std::string>(3, "automatic capability refresh unavailable; current runtime unchanged"));
}

TEST(MaintainCapabilityTest, FirstRefreshIsImmediateAndCancelEndsTheWait) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Refreshes r;
  std::thread task([&, ctx = ctx] {
    maintainCapabilityEvery(
        ctx, 1h, [&]() -> base::Error { r.Hit(); return nullptr; }, [&](std::string_view) { FAIL() << "no failure"; });
  });
  ASSERT_TRUE(r.WaitFor(1));
  cancel();
  task.join();  // would hang for an hour if the wait ignored the context
  EXPECT_EQ(r.Count(), 1);
}

TEST(MaintainCapabilityTest, NoLineWhenTheFailureComesFromTheEnd) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int lines = 0, calls = 0;
  maintainCapabilityEvery(
      ctx, 10ms,
      [&, cancel = cancel]() -> base::Error {
        ++calls;
        cancel();  // the service is stopping while this refresh runs
        return base::ErrCanceled;
      },
      [&](std::string_view) { ++lines; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lines, 0);
}

TEST(MaintainCapabilityTest, ASlowRefreshKeepsOneTick) {
  Schedule s;
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), s.clock);
  maintainCapabilityEvery(
      ctx, 30ms,
      [&, cancel = cancel]() -> base::Error {
        s.Hit();
        if (s.refreshes.size() == 1) s.clock->Advance(100ms);  // overruns three ticks
        if (s.refreshes.size() == 3) cancel();
        return nullptr;
      },
      [](std::string_view) {});
  // The kept tick runs straight after the slow refresh (one run for three
  // missed ticks); the next waits for the rhythm, 120 ms from the start.
  EXPECT_EQ(s.refreshes, (std::vector<std::chrono::milliseconds>{0ms, 100ms, 120ms}));
}

}  // namespace
}  // namespace agent
