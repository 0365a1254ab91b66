/*
 * Passes blocks from input 0 to output 0 and cuts long runs of concealed audio. Each process call
 * drains the input queue, while the run counter lives in the filter state, so a run spread over
 * several calls is still cut. The rate and channel count are only stored and handed back by the
 * methods; the dropping does not depend on them.
 */
#include "audio/queue_control.h"

#include <atomic>

namespace {

struct QueueControlState {
  std::atomic<int> rate{8000};
  std::atomic<int> channels{1};
  int concealed_run = 0;
};

QueueControlState* state(Filter* f) { return filter_state<QueueControlState>(f); }

void qc_init(Filter* f) { f->data = new QueueControlState; }
void qc_uninit(Filter* f) { delete state(f); }

void qc_process(Filter* f) {
  QueueControlState* s = state(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  while (MessageBlock* m = queue_get(in)) {
    if (m->flags & kBlockFlagConcealed) {
      // With a limit of 2, five concealed blocks in a row give two passed and three freed. The
      // counter then stays at 2 until a normal block resets it, so the next run gets its two
      // again.
      if (s->concealed_run >= kQueueControlMaxConcealedRun) {
        block_free_chain(m);
        continue;
      }
      ++s->concealed_run;
    } else {
      s->concealed_run = 0;
    }
    filter_output_put(f, 0, m);
  }
}

int set_rate(Filter* f, void* arg) {
  state(f)->rate.store(*static_cast<int*>(arg));
  return 0;
}
int get_rate(Filter* f, void* arg) {
  *static_cast<int*>(arg) = state(f)->rate.load();
  return 0;
}
int set_channels(Filter* f, void* arg) {
  state(f)->channels.store(*static_cast<int*>(arg));
  return 0;
}
int get_channels(Filter* f, void* arg) {
  *static_cast<int*>(arg) = state(f)->channels.load();
  return 0;
}

const FilterMethod kQueueControlMethods[] = {
    {kMethodSetSampleRate, set_rate},
    {kMethodGetSampleRate, get_rate},
    {kMethodSetChannels, set_channels},
    {kMethodGetChannels, get_channels},
    {0, nullptr},
};

}  // namespace

FilterDesc kQueueControlDesc = {
    .id = kQueueControlId,
    .name = "KivAudioQueueControl",
    .text = "KivAudioQueueControl",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 1,
    .init = qc_init,
    .preprocess = nullptr,
    .process = qc_process,
    .postprocess = nullptr,
    .uninit = qc_uninit,
    .methods = kQueueControlMethods,
    .flags = kFilterFlagPump,
};
