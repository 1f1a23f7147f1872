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
  std::thread waiter([&, c = child] {
    c->Wait();
    woke = true;
  });
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(woke);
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
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_TRUE(base::Is(ctx->Err(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(base::Is(ctx->Err(), base::ErrCanceled));
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto [child, c2] = base::Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_TRUE(base::Is(child->Err(), base::ErrDeadlineExceeded));
}

TEST(Context, SleepReturnsNothingWhenItRunsOut) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  EXPECT_EQ(base::Sleep(ctx, 1ms), nullptr);
  cancel();
  EXPECT_TRUE(base::Is(base::Sleep(ctx, 1h), base::ErrCanceled));
}

TEST(Context, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int ran = 0, removed = 0;
  ctx->OnCancel([&] { ++ran; });
  int id = ctx->OnCancel([&] { ++removed; });
  ctx->RemoveOnCancel(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs at once.
  ctx->OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

}  // namespace
