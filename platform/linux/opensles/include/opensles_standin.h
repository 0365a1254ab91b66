/* Control of the Linux OpenSL ES library: where the recorder's sound comes from, where the
 * player's sound goes, the acoustic loop from player to recorder, and injected faults.
 *
 * The same settings can be given in the environment, read when the library is loaded and again by
 * slStandinReset:
 *   KIV_OPENSLES_CAPTURE   a WAV file (16-bit PCM), or "tone:HZ[:AMPLITUDE]"; unset: silence
 *   KIV_OPENSLES_PLAYBACK  the WAV file each player writes; unset: played sound is discarded
 *   KIV_OPENSLES_LOOP      "DELAY_MS:GAIN": played sound reaches the recorders DELAY_MS later,
 *                          scaled by GAIN
 *   KIV_OPENSLES_TIMES     a file each recorder and player appends "capture|play <monotonic us> <rate>"
 *                          to at its first sample
 *   KIV_OPENSLES_FAULTS    comma-separated fault names (below, without the prefix, lower case),
 *                          each optionally "=COUNT"; "recorder_stall=MS" */
#ifndef OPENSLES_STANDIN_H_
#define OPENSLES_STANDIN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_STANDIN_API __attribute__((visibility("default")))

/* Faults: the next COUNT calls of that kind fail (COUNT -1: every call). */
enum SLStandinFault {
  SL_STANDIN_FAULT_CREATE_ENGINE = 0,     /* slCreateEngine: SL_RESULT_RESOURCE_ERROR */
  SL_STANDIN_FAULT_REALIZE_ENGINE,        /* Realize of an engine */
  SL_STANDIN_FAULT_CREATE_RECORDER,       /* CreateAudioRecorder */
  SL_STANDIN_FAULT_REALIZE_RECORDER,      /* Realize of a recorder */
  SL_STANDIN_FAULT_CREATE_PLAYER,         /* CreateAudioPlayer */
  SL_STANDIN_FAULT_REALIZE_PLAYER,        /* Realize of a player */
  SL_STANDIN_FAULT_CREATE_OUTPUT_MIX,     /* CreateOutputMix */
  SL_STANDIN_FAULT_REALIZE_OUTPUT_MIX,    /* Realize of an output mix */
  SL_STANDIN_FAULT_COUNT
};

typedef struct SLStandinStats_ {
  int32_t live_objects;        /* engines, mixes, players and recorders not yet destroyed */
  int32_t live_threads;        /* clock threads of players and recorders */
  int32_t recorders_realized;  /* since the last reset */
  int32_t players_realized;
  uint32_t last_recorder_rate_hz; /* format of the last realised recorder */
  uint32_t last_recorder_channels;
  uint32_t last_recorder_channel_mask;
  uint32_t last_recorder_buffer_bytes; /* size of the first buffer it was given */
  int32_t last_recording_preset;  /* -1 when none was configured */
  uint32_t last_player_rate_hz;
  uint32_t last_player_channels;
  uint32_t last_player_channel_mask;
  uint32_t last_player_buffer_bytes;   /* size of the first buffer it was given */
  int32_t last_stream_type;       /* -1 when none was configured */
  uint64_t buffers_captured;      /* buffers handed to recorder callbacks */
  uint64_t buffers_played;        /* buffers consumed by players */
  uint64_t bytes_played;
  uint32_t short_buffers_played;  /* played buffers smaller than the first one given */
  uint64_t first_capture_time_us; /* monotonic time of the first recorded sample; 0: none yet */
  uint64_t first_play_time_us;    /* monotonic time of the first played sample; 0: none yet */
} SLStandinStats;

/* Back to the environment's settings; faults and statistics cleared. */
SL_STANDIN_API void slStandinReset(void);
/* null: silence. */
SL_STANDIN_API void slStandinSetCaptureWav(const char* path);
SL_STANDIN_API void slStandinSetCaptureTone(int hz, int amplitude);
/* null: discard. */
SL_STANDIN_API void slStandinSetPlaybackWav(const char* path);
/* delay_ms < 0 turns the loop off. */
SL_STANDIN_API void slStandinSetAcousticLoop(int delay_ms, float gain);
SL_STANDIN_API void slStandinSetFault(enum SLStandinFault fault, int count);
/* Recorders created from now on stop delivering buffers after `after_ms` of recording (their
 * state stays "recording"); -1 turns it off. */
SL_STANDIN_API void slStandinSetRecorderStall(int after_ms);
SL_STANDIN_API void slStandinGetStats(SLStandinStats* stats);

#ifdef __cplusplus
}
#endif

#endif /* OPENSLES_STANDIN_H_ */
