#include "sdk/config/feature_usage_tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "sdk/base/sdk_errors.h"
#include "sdk/config/feature_usage_tracker_detail.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

// Polls generously: the loaded CI machine may be slow, but the condition itself is exact.
bool AwaitTicks(long atLeast) {
  for (int i = 0; i < 6000; ++i) {
    if (detail::FeatureUsageTrackerTickCount() >= atLeast) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(FeatureUsageTracker, IntervalZeroTicksOnceAtOnceAndNeverAgain) {
  FeatureUsageTracker::Enable(true, milliseconds(0));
  ASSERT_TRUE(AwaitTicks(1));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(detail::FeatureUsageTrackerTickCount(), 1);
}

TEST(FeatureUsageTracker, ShortIntervalKeepsTicking) {
  FeatureUsageTracker::Enable(true, milliseconds(5));
  EXPECT_TRUE(AwaitTicks(3));
  FeatureUsageTracker::Enable(false);
}

TEST(FeatureUsageTracker, DisablingStopsTheTimerForGood) {
  FeatureUsageTracker::Enable(true, milliseconds(5));
  ASSERT_TRUE(AwaitTicks(1));
  FeatureUsageTracker::Enable(false);
  long stoppedAt = detail::FeatureUsageTrackerTickCount();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(detail::FeatureUsageTrackerTickCount(), stoppedAt);
}

TEST(FeatureUsageTracker, LaterEnableReplacesTheRunningTimer) {
  FeatureUsageTracker::Enable(true, milliseconds(5));
  ASSERT_TRUE(AwaitTicks(1));
  // The replacement's first tick is an hour away, so no tick may follow once the old timer is gone.
  FeatureUsageTracker::Enable(true, std::chrono::hours(1));
  long replacedAt = detail::FeatureUsageTrackerTickCount();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(detail::FeatureUsageTrackerTickCount(), replacedAt);
}

TEST(FeatureUsageTracker, DefaultIntervalIsThirtyMinutesSoNothingTicksSoon) {
  FeatureUsageTracker::Enable(true);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(detail::FeatureUsageTrackerTickCount(), 0);
}

TEST(FeatureUsageTracker, IntervalOutsideTheTimerRangeIsRejected) {
  for (milliseconds interval :
       {milliseconds(-1), milliseconds(4294967295), milliseconds(std::chrono::minutes(71583))}) {
    EXPECT_THROW(FeatureUsageTracker::Enable(true, interval), ArgumentOutOfRangeError) << interval.count();
  }
  EXPECT_NO_THROW(FeatureUsageTracker::Enable(true, milliseconds(4294967294)));
  EXPECT_NO_THROW(FeatureUsageTracker::Enable(true, std::chrono::minutes(71582)));
  EXPECT_NO_THROW(FeatureUsageTracker::Enable(false, milliseconds(-1)));
}

TEST(FeatureUsageTracker, RejectedIntervalStillStopsTheRunningTimer) {
  FeatureUsageTracker::Enable(true, milliseconds(5));
  ASSERT_TRUE(AwaitTicks(1));
  EXPECT_THROW(FeatureUsageTracker::Enable(true, milliseconds(-5)), ArgumentOutOfRangeError);
  long stoppedAt = detail::FeatureUsageTrackerTickCount();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(detail::FeatureUsageTrackerTickCount(), stoppedAt);
}

TEST(FeatureUsageTracker, ConcurrentEnablesLeaveOneTimer) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) FeatureUsageTracker::Enable(true, std::chrono::hours(1));
    });
  }
  for (auto& thread : threads) thread.join();
  FeatureUsageTracker::Enable(false);
  EXPECT_EQ(detail::FeatureUsageTrackerTickCount(), 0);
}

TEST(FeatureUsageTracker, SyncCompletesWithTrue) {
  EXPECT_TRUE(FeatureUsageTracker::SyncUsageDataAsync().get());
}

}  // namespace
}  // namespace quorvel
