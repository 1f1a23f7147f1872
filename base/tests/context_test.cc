/*
 * Tests the contexts of base/context.h: a cancel that reaches children and waiters but never goes
 * back up, a deadline that reports differently from a cancel and is inherited when earlier, Sleep
 * and OnCancel, and contexts that count time on a ManualClock. With a manual clock, a test starts
 * a waiting thread, calls AwaitWaits until that many waits sit on the clock, and only then
 * advances it, so no advance comes before the wait it is meant to end. A jumping clock instead
 * moves itself to the end of each wait. WithoutCancel keeps its parent's clock but not its
 * parent's end.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Context, CancelReachesChildrenAndWaiters) {
  auto [parent, cancel_parent] = base::Context::WithCancel(base::Context::Background());
  auto [child, cancel_child] = base::Context::WithCancel(parent);
  EXPECT_FALSE(child->Done());
  std::atomic<bool> woke{false};
  // The child is copied into the lambda by an init-capture because a structured binding cannot be
  // captured by name before C++20.
  std::thread waiter([&, c = child] {
    c->Wait();
    woke = true;
  });
  // Only the parent is cancelled, so the waiter on the child can wake only through the parent.
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(woke);
  // A child ended by its parent's cancel reports ErrCanceled as well, not an error of its own.
  EXPECT_TRUE(base::Is(child->Err(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(parent->Err(), base::ErrCanceled));
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancel_parent] = base::Context::WithCancel(base::Context::Background());
  auto [child, cancel_child] = base::Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
}

TEST(Context, DeadlineIsToldApartFromCancel) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20ms);
  // True means the context ended within the wait; the ten seconds are only a bound, and the 20 ms
  // deadline ends it well before.
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_TRUE(base::Is(ctx->Err(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(base::Is(ctx->Err(), base::ErrCanceled));
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  // The child asks for an hour but gets the parent's deadline, 50 ms away, because the earlier
  // deadline wins.
  auto [child, c2] = base::Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_TRUE(base::Is(child->Err(), base::ErrDeadlineExceeded));
}

TEST(Context, SleepReturnsNothingWhenItRunsOut) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A 1 ms sleep on a live context runs out and returns nullptr; once the context is cancelled,
  // even an hour's sleep returns at once with ErrCanceled.
  EXPECT_EQ(base::Sleep(ctx, 1ms), nullptr);
  cancel();
  EXPECT_TRUE(base::Is(base::Sleep(ctx, 1h), base::ErrCanceled));
}

TEST(Context, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int ran = 0, removed = 0;
  ctx->OnCancel([&] { ++ran; });
  // OnCancel returns an id, and RemoveOnCancel takes it, so the second callback never runs.
  int id = ctx->OnCancel([&] { ++removed; });
  ctx->RemoveOnCancel(id);
  cancel();
  // A second cancel runs no callback again: ran stays at 1.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs at once.
  ctx->OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(ManualClock, DeadlinesAndWaitsCountOnIt) {
  auto clock = std::make_shared<base::ManualClock>();
  auto [on_clock, cancel_clock] = base::Context::WithClock(base::Context::Background(), clock);
  auto [ctx, cancel] = base::Context::WithTimeout(on_clock, 5s);
  EXPECT_EQ(ctx->Deadline(), clock->Now() + 5s);
  std::atomic<bool> ended{false};
  std::thread waiter([&, ctx = ctx] {
    EXPECT_TRUE(ctx->WaitFor(1h));  // ended by the deadline, not the hour
    ended = true;
  });
  // AwaitWaits blocks until the waiter is parked on the clock; advancing before that could let the
  // waiter start after the deadline and skip the wait under test.
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the wait";
  EXPECT_EQ(clock->NextWake(), *ctx->Deadline());
  // The deadline is 5 s after the start, so after 4999 ms Remaining is exactly 1 ms and the
  // context is still live.
  clock->Advance(4999ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(ctx->Remaining(), 1ms);
  // After the advance the waiter is still one wait on the clock, since its deadline has not come.
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the wait, not yet due";
  EXPECT_FALSE(ended);
  clock->Advance(1ms);
  waiter.join();
  EXPECT_TRUE(base::Is(ctx->Err(), base::ErrDeadlineExceeded));
  // Past the deadline, Remaining is zero rather than negative.
  EXPECT_EQ(ctx->Remaining(), 0ns);
  // A wait that runs out is no end of the context.
  auto [child, cancel_child] = base::Context::WithCancel(on_clock);
  // A sleep that runs out returns nullptr and leaves the child live, which the check after the
  // join confirms.
  std::thread sleeper([&, child = child] { EXPECT_EQ(base::Sleep(child, 2s), nullptr); });
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the sleep";
  clock->Advance(2s);
  sleeper.join();
  EXPECT_FALSE(child->Done());
}

TEST(ManualClock, CancelEndsAWaitItNeverAdvanced) {
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  std::thread waiter([ctx = ctx] { EXPECT_TRUE(base::Is(base::Sleep(ctx, 1h), base::ErrCanceled)); });
  std::thread forever([ctx = ctx] { ctx->Wait(); });
  // Two waits: the hour's sleep and the Wait with no end.
  EXPECT_TRUE(clock->AwaitWaits(2)) << "both waits";
  EXPECT_EQ(clock->NextWake(), start + 1h);  // the endless wait has no end to tell
  cancel();
  waiter.join();
  forever.join();
  // Cancel ended both waits without the clock moving.
  EXPECT_EQ(clock->Now(), start);
  // With no wait left on the clock, NextWake has nothing to report.
  EXPECT_EQ(clock->NextWake(), std::nullopt);
  // An ended context does not wait at all.
  EXPECT_TRUE(ctx->WaitFor(1h));
}

TEST(ManualClock, ThePresentDeadlineCarriesOverAsTheTimeLeft) {
  auto [parent, cancel_parent] = base::Context::WithTimeout(base::Context::Background(), 1h);
  auto clock = std::make_shared<base::ManualClock>();
  // The parent's hour on the real clock becomes time left on the manual clock: its deadline lies
  // at most an hour and, since little real time has passed, more than 50 minutes after the manual
  // now.
  auto [ctx, cancel] = base::Context::WithClock(parent, clock);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_LE(*ctx->Deadline() - clock->Now(), 1h);
  EXPECT_GT(*ctx->Deadline() - clock->Now(), 50min);
  // An hour on the manual clock ends ctx by its deadline while the parent, on the real clock,
  // stays live.
  clock->Advance(1h);
  EXPECT_TRUE(base::Is(ctx->Err(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(parent->Done());
}

TEST(ManualClock, AJumpingClockRunsAScheduleStraightThrough) {
  // On a jumping clock each wait moves time to its own end, so a three-hour sleep returns at once
  // with the clock three hours on.
  auto clock = base::ManualClock::Jumping();
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  EXPECT_EQ(base::Sleep(ctx, 3h), nullptr);
  EXPECT_EQ(clock->Now(), start + 3h);
  auto [limited, cancel_limited] = base::Context::WithTimeout(ctx, 90s);
  EXPECT_TRUE(limited->WaitFor(2h));  // the deadline comes first
  // The clock moved only to the 90 s deadline, not the two hours asked: start + 3h + 90s.
  EXPECT_EQ(clock->Now(), start + 3h + 90s);
  EXPECT_TRUE(base::Is(limited->Err(), base::ErrDeadlineExceeded));
  auto [later, cancel_later] = base::Context::WithTimeout(ctx, 1s);
  later->Wait();
  // A Wait with no length jumps to the 1 s deadline: 3h + 90s + 1s gives 3h + 91s.
  EXPECT_EQ(clock->Now(), start + 3h + 91s);
}

// Work detached from its caller's end still runs on the caller's clock.
TEST(ManualClock, WithoutCancelKeepsTheClockButNotTheEnd) {
  auto clock = std::make_shared<base::ManualClock>();
  auto [on_clock, cancel_clock] = base::Context::WithClock(base::Context::Background(), clock);
  auto [parent, cancel_parent] = base::Context::WithTimeout(on_clock, 5s);
  auto detached = base::Context::WithoutCancel(parent);
  // The detached context drops the parent's 5 s deadline but still reads time from the manual
  // clock.
  EXPECT_EQ(detached->Deadline(), std::nullopt);
  EXPECT_EQ(detached->Now(), clock->Now());

  // Neither the parent's cancel nor its deadline ends it.
  auto [child, cancel_child] = base::Context::WithCancel(detached);
  cancel_parent();
  // Ten seconds passes the parent's 5 s deadline as well as following its cancel.
  clock->Advance(10s);
  EXPECT_TRUE(parent->Done());
  EXPECT_FALSE(detached->Done());
  EXPECT_FALSE(child->Done());

  // Its own limits count on the parent's clock; its children end on their
  // own.
  auto [limited, cancel_limited] = base::Context::WithTimeout(detached, 30s);
  // The limit counts from the clock's present, already 10 s past the start, so the deadline lies
  // 30 s after that.
  EXPECT_EQ(limited->Deadline(), clock->Now() + 30s);
  std::thread waiter([limited = limited] { EXPECT_TRUE(limited->WaitFor(1h)); });
  EXPECT_TRUE(clock->AwaitWaits(1)) << "the limited wait";
  EXPECT_EQ(clock->NextWake(), *limited->Deadline());
  clock->Advance(30s);
  waiter.join();
  EXPECT_TRUE(base::Is(limited->Err(), base::ErrDeadlineExceeded));
  cancel_child();
  EXPECT_TRUE(base::Is(child->Err(), base::ErrCanceled));
  EXPECT_FALSE(detached->Done());
}

}  // namespace
