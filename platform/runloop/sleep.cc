#include "platform/runloop/sleep.h"

#include <time.h>

#include <cerrno>

#include "platform/runloop/internal.h"

void SleepMicroseconds(uint64_t microseconds) {
  if (runloop_internal::advanceVirtualClock(static_cast<double>(microseconds) / 1e6)) return;
  // An absolute deadline on the monotonic clock: a signal only makes the wait resume.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
  deadline.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}
