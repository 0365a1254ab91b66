// Tracks when a decoder must conceal missing packets and for how long.
#ifndef KIV_AUDIO_CONCEALMENT_H_
#define KIV_AUDIO_CONCEALMENT_H_

#include <cstdint>

struct ConcealmentContext {
  int64_t expected_time_ms;  // -1 when unknown
  int64_t start_time_ms;     // -1 when not concealing
  uint64_t count;            // concealment ticks
  int max_length_ms;
};

ConcealmentContext* concealment_new(int max_length_ms);
void concealment_destroy(ConcealmentContext* ctx);
// Returns the length in ms of the concealment a received packet ends, else 0.
int64_t concealment_advance(ConcealmentContext* ctx, int64_t now_ms, int step_ms, bool got_packet);
int concealment_required(ConcealmentContext* ctx, int64_t now_ms);

#endif  // KIV_AUDIO_CONCEALMENT_H_
