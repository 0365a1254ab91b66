/* Control of the Linux stand-ins for the platform's private media library (libmedia.so and
 * libutils.so): where recorders' sound comes from, where tracks' sound goes, the output the
 * AudioSystem reports, which capture rates the recorder accepts, injected faults, and what the
 * libraries were asked.
 *
 * The functions live in libmedia.so. Tests open the very file the system loads (same path) and look
 * them up with dlsym; the typedefs below name their types. Capture and playback can also be given
 * in the environment, read when the library is loaded and again by media_standin_reset:
 *   KIV_LIBMEDIA_CAPTURE   a WAV file (16-bit PCM), or "tone:HZ[:AMPLITUDE]"; unset: silence
 *   KIV_LIBMEDIA_PLAYBACK  the WAV file each track writes; unset: played sound is discarded */
#ifndef MEDIA_STANDIN_H_
#define MEDIA_STANDIN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Faults: the next COUNT calls of that kind fail (COUNT -1: every call). */
enum MediaStandinFault {
  MEDIA_STANDIN_FAULT_RECORD_INIT = 0,     /* a constructed AudioRecord fails its init check */
  MEDIA_STANDIN_FAULT_TRACK_INIT,          /* a constructed AudioTrack fails its init check */
  MEDIA_STANDIN_FAULT_TRACK_MIN_FRAMES,    /* AudioTrack::getMinFrameCount refuses */
  MEDIA_STANDIN_FAULT_TRACK_SELF_STOP,     /* a started track stops itself after 200 ms */
  MEDIA_STANDIN_FAULT_COUNT
};

typedef struct MediaStandinStats_ {
  int32_t live_objects;       /* AudioRecord and AudioTrack objects not yet destroyed */
  int32_t live_threads;       /* their callback threads */
  int32_t records_created;    /* since the last reset (default-constructed ones not counted) */
  int32_t tracks_created;
  int32_t record_starts;
  int32_t track_starts;
  /* Arguments of the last AudioRecord constructed. */
  int32_t record_source, record_rate, record_format, record_mask, record_frames, record_notify,
      record_session, record_transfer, record_flags;
  /* Arguments of the last AudioTrack constructed. */
  int32_t track_stream, track_rate, track_format, track_mask, track_frames, track_flags, track_notify,
      track_session, track_transfer, track_uid, track_pid;
  int32_t voip_on;            /* setParameters "voip=on" calls */
  int32_t voip_off;
  char last_parameters[64];
  int32_t phone_state;        /* -1: never set */
  int32_t force_use, force_config; /* -1: never set */
  int32_t strong_refs;        /* strong references callers hold on media objects now */
  uint64_t buffers_captured;  /* buffers handed to record callbacks */
  uint64_t bytes_played;      /* bytes tracks took from their callbacks */
  uint64_t track_callbacks;   /* more-data requests made */
  uint64_t underruns;         /* underrun events sent */
} MediaStandinStats;

typedef void (*MediaStandinResetFn)(void);
typedef void (*MediaStandinSetPathFn)(const char* path);   /* null: silence / discard */
typedef void (*MediaStandinSetToneFn)(int hz, int amplitude);
/* What AudioSystem reports for the output: rate, frame count, latency in ms. */
typedef void (*MediaStandinSetOutputFn)(int rate, int frame_count, int latency_ms);
/* The rates AudioRecord::getMinFrameCount accepts (count 0: all of 8000..48000). */
typedef void (*MediaStandinSetRecordRatesFn)(const int* rates, int count);
typedef void (*MediaStandinSetFaultFn)(enum MediaStandinFault fault, int count);
typedef void (*MediaStandinGetStatsFn)(MediaStandinStats* stats);
/* Where the reference-count part of an AudioRecord (0) or AudioTrack (1) lies in the object. */
typedef int (*MediaStandinRefOffsetFn)(int which);

#define MEDIA_STANDIN_API __attribute__((visibility("default")))
MEDIA_STANDIN_API void media_standin_reset(void);
MEDIA_STANDIN_API void media_standin_set_capture_wav(const char* path);
MEDIA_STANDIN_API void media_standin_set_capture_tone(int hz, int amplitude);
MEDIA_STANDIN_API void media_standin_set_playback_wav(const char* path);
MEDIA_STANDIN_API void media_standin_set_output(int rate, int frame_count, int latency_ms);
MEDIA_STANDIN_API void media_standin_set_record_rates(const int* rates, int count);
MEDIA_STANDIN_API void media_standin_set_fault(enum MediaStandinFault fault, int count);
MEDIA_STANDIN_API void media_standin_get_stats(MediaStandinStats* stats);
MEDIA_STANDIN_API int media_standin_ref_offset(int which);

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_STANDIN_H_ */
