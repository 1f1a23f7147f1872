#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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
  std::vector<std::string> lines;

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

TEST(MaintainCapabilityTest, RefreshesAtOnceThenOnEveryTickUntilCancelled) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Refreshes r;
  std::atomic<bool> returned{false};
  std::thread task([&, ctx = ctx] {
    maintainCapabilityEvery(
        ctx, 20ms,
        [&]() -> base::Error {
          r.Hit();
          return base::NewError("capability status unavailable");
        },
        [&](std::string_view line) {
          std::lock_guard<std::mutex> l(r.mu);
          r.lines.emplace_back(line);
        });
    returned = true;
  });
  ASSERT_TRUE(r.WaitFor(4));
  EXPECT_FALSE(returned);
  cancel();
  task.join();
  EXPECT_TRUE(returned);
  // Every failed refresh while the task lived gave the same fixed line.
  std::lock_guard<std::mutex> l(r.mu);
  ASSERT_GE(r.lines.size(), 3u);
  for (const auto& line : r.lines) EXPECT_EQ(line, "automatic capability refresh unavailable; current runtime unchanged");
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
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::chrono::steady_clock::time_point> starts;
  const auto before = std::chrono::steady_clock::now();
  maintainCapabilityEvery(
      ctx, 30ms,
      [&, cancel = cancel]() -> base::Error {
        starts.push_back(std::chrono::steady_clock::now());
        if (starts.size() == 1) std::this_thread::sleep_for(100ms);  // overruns three ticks
        if (starts.size() == 3) cancel();
        return nullptr;
      },
      [](std::string_view) {});
  ASSERT_EQ(starts.size(), 3u);
  // The kept tick runs straight after the slow refresh (one run for three
  // missed ticks); the next waits for the rhythm, 120 ms from the start.
  EXPECT_LT(starts[1] - starts[0], 1s);
  EXPECT_GE(starts[2] - before, 120ms);
}

}  // namespace
}  // namespace agent
