/*
 * Keeps a due time for the next audio: concealment_advance moves it on by one step, and
 * concealment_required reports 1 while it has passed and the gap is shorter than the maximum.
 */
#include "audio/concealment.h"

#include <algorithm>

#include "audio/media_runtime.h"

ConcealmentContext* concealment_new(int max_length_ms) {
  auto* c = static_cast<ConcealmentContext*>(media_malloc(sizeof(ConcealmentContext)));
  c->expected_time_ms = -1;
  c->start_time_ms = -1;
  c->count = 0;
  c->max_length_ms = max_length_ms;
  return c;
}

void concealment_destroy(ConcealmentContext* ctx) { media_free(ctx); }

int64_t concealment_advance(ConcealmentContext* ctx, int64_t now_ms, int step_ms, bool got_packet) {
  ctx->expected_time_ms = (ctx->expected_time_ms == -1 ? now_ms : ctx->expected_time_ms) + step_ms;
  if (got_packet && ctx->start_time_ms != -1) {
    int64_t length = std::min<int64_t>(ctx->max_length_ms, now_ms - ctx->start_time_ms);
    ctx->start_time_ms = -1;
    return length;
  }
  return 0;
}

int concealment_required(ConcealmentContext* ctx, int64_t now_ms) {
  if (ctx->expected_time_ms == -1 || now_ms < ctx->expected_time_ms) return 0;
  if (ctx->start_time_ms == -1) ctx->start_time_ms = ctx->expected_time_ms;
  if (now_ms - ctx->start_time_ms < ctx->max_length_ms) {
    ++ctx->count;
    return 1;
  }
  // Giving up clears only the due time, so further calls return 0 until the next advance; the
  // start stays, so a later packet still reports the gap, capped at max_length_ms.
  ctx->expected_time_ms = -1;
  return 0;
}
