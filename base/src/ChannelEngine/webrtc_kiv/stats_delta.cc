/*
 * Turns running totals of dropped frames and freezes into the increase since the previous Take.
 */
#include <cstdint>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"

namespace Kiv {

KivReceiveStatsDeltaKeeper::Deltas KivReceiveStatsDeltaKeeper::Take(uint32_t frames_dropped_total,
                                                                    uint32_t freeze_count_total) {
  auto since = [](uint32_t now, uint32_t before) -> int32_t {
    // A total that fell, say from 100 to 3, gives 0, and 3 becomes the base for the next call.
    if (now <= before) return 0;
    uint32_t delta = now - before;
    return delta > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(delta);
  };
  Deltas deltas{since(frames_dropped_total, last_frames_dropped_), since(freeze_count_total, last_freezes_)};
  last_frames_dropped_ = frames_dropped_total;
  last_freezes_ = freeze_count_total;
  return deltas;
}

}  // namespace Kiv
