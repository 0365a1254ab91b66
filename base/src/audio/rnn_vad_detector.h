// RnnVadDetector: marks 10 ms frames as speech or not, or, when gain control is on, runs WebRTC's
// AGC2 gain controller over the frame (which adjusts its gain) with the same decision as its speech
// probability. The decision is WebRTC's classic GMM detector (WebRtcVad): the recurrent network's
// model is compiled out of this WebRTC build and scores every sound as speech. Keeps WebRTC's
// headers out of the filter code.
#ifndef KIV_AUDIO_RNN_VAD_DETECTOR_H_
#define KIV_AUDIO_RNN_VAD_DETECTOR_H_

#include <cstdint>

struct RnnVadDetector;

// 16000 Hz, mono, speech threshold 0.9, detector only; nothing built until rnn_vad_init.
RnnVadDetector* rnn_vad_create();
void rnn_vad_destroy(RnnVadDetector* d);

void rnn_vad_set_rate(RnnVadDetector* d, int rate);
void rnn_vad_set_channels(RnnVadDetector* d, int channels);
// On: the detector alone; off: the AGC2 path. May be flipped from any thread between frames.
void rnn_vad_set_rnn_only(RnnVadDetector* d, bool on);
bool rnn_vad_rnn_only(const RnnVadDetector* d);

// True for the rates and channel counts the detector and the gain controller run at: 8000,
// 16000, 32000 or 48000 Hz, 1 or 2 channels.
bool rnn_vad_supports(int rate, int channels);
// Builds everything for the current rate and channels; -1 when they are not supported.
int rnn_vad_init(RnnVadDetector* d);
// Hangover in ms (raised to at least 10) and the two probability thresholds.
void rnn_vad_configure(RnnVadDetector* d, int hangover_ms, float silence_threshold,
                       float speech_threshold);

// One 10 ms interleaved frame of rate x channels / 100 samples. `out` receives the frame (gain
// adjusted on the AGC2 path, else a copy; it may alias `in`). The flags hold the decisions with
// hangover: speech when the probability reached the speech threshold within the hangover,
// silence when it has not reached the silence threshold within it. Returns the speech
// probability, or -1 when the detector was not initialised.
float rnn_vad_process(RnnVadDetector* d, const int16_t* in, int16_t* out, bool* silence, bool* speech);

#endif  // KIV_AUDIO_RNN_VAD_DETECTOR_H_
