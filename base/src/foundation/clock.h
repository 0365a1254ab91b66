// Millisecond clocks.
#ifndef KIV_FOUNDATION_CLOCK_H_
#define KIV_FOUNDATION_CLOCK_H_

#include <cstdint>

namespace Kiv {

// The wall clock in milliseconds since 1970: for what goes on the wire and into records.
uint64_t currentTimeMs();

// A monotonic clock in milliseconds: for intervals and time-outs, so that a changed device clock
// neither stops heartbeats nor fires time-outs.
uint64_t monotonicTimeMs();

}  // namespace Kiv

#endif  // KIV_FOUNDATION_CLOCK_H_
