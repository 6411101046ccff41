#pragma once
// What FeatureUsageTracker's timer has done, for tests that watch it run; not part of its interface.

namespace quorvel::detail {

// Timer ticks since the process started.
long FeatureUsageTrackerTickCount();

}  // namespace quorvel::detail
