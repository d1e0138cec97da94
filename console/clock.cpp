/*
 * Looks the clock service up anew on each call and caches nothing.
 */
#include "console/clock.h"

#include "console/host/seam.h"
#include "console/host/system_clock.h"

namespace console {

double monotonic_seconds() { return host::use<host::SystemClock>().monotonic_seconds(); }

}  // namespace console
