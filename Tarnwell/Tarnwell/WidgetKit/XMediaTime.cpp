/*
 * Answers the time from an installed source or else from steady_clock, with one mutex guarding the
 * source.
 */
#include "XMediaTime.h"

#include <chrono>
#include <mutex>

namespace {

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}

std::function<double()>& source() {
  static std::function<double()> f;
  return f;
}

}  // namespace

namespace XMediaTime {

double now() {
  {
    // The source runs with this lock held, so it must not call now() or setSource().
    std::lock_guard lock(sourceMutex());
    if (source())
      return source()();
  }
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void setSource(std::function<double()> f) {
  std::lock_guard lock(sourceMutex());
  source() = std::move(f);
}

}  // namespace XMediaTime
