#pragma once
// The clock the kit's animations read, in seconds. By default a monotonic clock; a test
// installs a source it advances by hand, so that a frame at a given time is exact and no test
// has to sleep.
#include <functional>

namespace XMediaTime {

// The current media time in seconds.
double now();

// Replaces the clock. An empty function goes back to the monotonic clock. Set it before
// creating the animated widgets: they take their start time from it.
void setSource(std::function<double()> source);

}  // namespace XMediaTime
