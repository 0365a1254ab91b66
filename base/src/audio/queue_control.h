// KivAudioQueueControl: keeps runs of concealment-generated audio short on the receive path.
#ifndef KIV_AUDIO_QUEUE_CONTROL_H_
#define KIV_AUDIO_QUEUE_CONTROL_H_

#include "audio/filter.h"

inline constexpr uint32_t kQueueControlId = 138;
// Concealment blocks in a row that still pass; later ones are dropped.
inline constexpr int kQueueControlMaxConcealedRun = 2;
extern FilterDesc kQueueControlDesc;

#endif  // KIV_AUDIO_QUEUE_CONTROL_H_
