/*
 * Merges two inputs into one output by passing blocks on unchanged; each run empties input 0
 * before input 1, keeping order within an input, and skips an input without a queue.
 */
#include "audio/codec_join.h"

namespace {

void join_process(Filter* f) {
  for (int pin = 0; pin < 2; ++pin) {
    MessageQueue* in = filter_input_queue(f, pin);
    if (!in) continue;
    while (MessageBlock* m = queue_get(in)) filter_output_put(f, 0, m);
  }
}

}  // namespace

FilterDesc kJoinDesc = {
    .id = kJoinId,
    .name = "KivJoin",
    .text = "KivJoin",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 2,
    .output_count = 1,
    .init = nullptr,
    .preprocess = nullptr,
    .process = join_process,
    .postprocess = nullptr,
    .uninit = nullptr,
    .methods = nullptr,
    .flags = 0,
};
