// Blocking pause of the calling thread.
#pragma once

#include <cstdint>

// Sleeps the whole `microseconds`, however large (no 32-bit limit), resuming after signals.
// With the run loop's virtual clock installed, moves that clock instead of sleeping, and fires
// no timer: like a real pause, timers that fall due during it run when the loop is served next.
void SleepMicroseconds(uint64_t microseconds);
