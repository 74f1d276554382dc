// Test seam for the run loop: a virtual clock, and ways to run the loop until nothing is due.
// With the virtual clock installed, time moves only when a test (or SleepMicroseconds) moves
// it, so that behaviours measured in minutes are tested in milliseconds.
#pragma once

#include "platform/runloop/run_loop.h"

namespace runloop_testing {

// Replaces the monotonic clock by a virtual one that stands at `start` seconds, for every
// thread (reading it is thread-safe). A loop never waits for a timer then: CFRunLoopRun and
// CFRunLoopRunInMode fire only the timers whose date the virtual clock has reached.
void UseVirtualClock(CFAbsoluteTime start = 1000.0);
// Goes back to the monotonic clock.
void UseRealClock();
bool VirtualClockInUse();

// Serves, without blocking, everything the calling thread's loop has ready now: posted tasks,
// readable sockets and timers whose fire date has come. Repeats until nothing more is ready.
// Returns the number of callbacks made. Never blocks and never moves the clock; works with the
// real clock too.
int RunUntilIdle();

// Moves the virtual clock forward by `seconds`, firing on the way every timer that falls due,
// in order of fire date, with the clock standing at each timer's fire date while it runs.
// Ready sockets and posted tasks are served too. Ends with the clock at start + seconds.
// Timers made or moved by callbacks on the way are honoured in order. With the real clock in
// use, it runs the loop for `seconds` instead.
void AdvanceBy(CFTimeInterval seconds);

}  // namespace runloop_testing
