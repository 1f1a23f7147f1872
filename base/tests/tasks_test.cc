#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(TaskGroup, FirstFailureCancelsTheRestAndIsWhatWaitReturns) {
  base::TaskGroup g(base::Context::Background());
  const base::Error first = base::NewError("first");
  std::atomic<bool> saw_cancel{false};
  g.Go([&](const base::ContextPtr& ctx) -> base::Error {
    ctx->Wait();  // until a sibling fails
    saw_cancel = base::Is(ctx->Err(), base::ErrCanceled);
    return base::NewError("late");
  });
  g.Go([&](const base::ContextPtr&) { return first; });
  EXPECT_EQ(g.Wait(), first);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(g.context()->Done());
}

TEST(TaskGroup, WaitJoinsEveryTaskAndTheTasksTheyStart) {
  base::TaskGroup g(base::Context::Background());
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    g.Go([&](const base::ContextPtr&) -> base::Error {
      g.Go([&](const base::ContextPtr&) -> base::Error {
        std::this_thread::sleep_for(20ms);
        ++finished;
        return nullptr;
      });
      std::this_thread::sleep_for(10ms);
      ++finished;
      return nullptr;
    });
  }
  EXPECT_EQ(g.Wait(), nullptr);
  EXPECT_EQ(finished, 8);
  // Success leaves the context live: a group can be waited on and reused.
  EXPECT_FALSE(g.context()->Done());
  g.Go([&](const base::ContextPtr&) -> base::Error {
    ++finished;
    return nullptr;
  });
  EXPECT_EQ(g.Wait(), nullptr);
  EXPECT_EQ(finished, 9);
}

TEST(TaskGroup, TheParentsEndReachesTheTasks) {
  auto [parent, cancel] = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup g(parent);
  g.Go([](const base::ContextPtr& ctx) {
    ctx->Wait();
    return ctx->Err();
  });
  cancel();
  EXPECT_TRUE(base::Is(g.Wait(), base::ErrCanceled));
}

TEST(TaskGroup, DestroyingTheGroupCancelsAndJoins) {
  std::atomic<bool> ended{false};
  {
    base::TaskGroup g(base::Context::Background());
    g.Go([&](const base::ContextPtr& ctx) -> base::Error {
      ctx->Wait();  // would block for ever without the cancel
      ended = true;
      return nullptr;
    });
  }
  EXPECT_TRUE(ended);
}

TEST(Ticker, TicksOnItsRhythmAndKeepsOneMissedTick) {
  // The time moves only when the ticker waits, or when the test says.
  auto clock = base::ManualClock::Jumping();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  base::Ticker t(ctx, 1s);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(clock->Now(), start + 1s);
  clock->Advance(2250ms);  // busy past the ticks at 2 and 3 s
  ASSERT_TRUE(t.Next());   // the missed ticks, as one, at once
  EXPECT_EQ(clock->Now(), start + 3250ms);
  ASSERT_TRUE(t.Next());  // then the rhythm from the start: 4 s
  EXPECT_EQ(clock->Now(), start + 4s);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(clock->Now(), start + 5s);
}

TEST(Ticker, AWaitThatEndsLateKeepsOneTick) {
  // The ticker's own wait ends late (a suspended or starved process): the
  // ticks it slept through are one, as when the caller was busy.
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  base::Ticker t(ctx, 1s);
  std::vector<std::chrono::milliseconds> ticks;  // after the start
  std::thread ticking([&, ctx = ctx] {
    while (t.Next()) ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(ctx->Now() - start));
  });
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the first wait";
  EXPECT_EQ(clock->NextWake(), start + 1s);
  clock->Advance(999ms);
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the first wait, not yet due";
  clock->Advance(1ms);
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the second wait";
  EXPECT_EQ(clock->NextWake(), start + 2s);
  clock->Advance(2250ms);  // woken at 3.25 s instead of 2 s
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the wait after the late one";
  EXPECT_EQ(clock->NextWake(), start + 4s);
  clock->Advance(750ms);
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the wait after the tick at 4 s";
  cancel();
  ticking.join();
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{1s, 3250ms, 4s}));
}

TEST(Ticker, EndsWithTheContext) {
  // On the test's clock the hour never passes: only the cancel can end the
  // wait, and it comes once the wait has begun.
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  base::Ticker t(ctx, 1h);
  std::thread canceller([clock, c = cancel] {
    EXPECT_TRUE(clock->AwaitWaits(1)) << "the ticker's wait";
    c();
  });
  EXPECT_FALSE(t.Next());
  canceller.join();
  EXPECT_FALSE(t.Next());

  auto [past, cancel_past] = base::Context::WithTimeout(base::Context::Background(), 20ms);
  base::Ticker d(past, 1h);
  EXPECT_FALSE(d.Next());
}

}  // namespace
