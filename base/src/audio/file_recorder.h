// KivFileRecorder: a sink filter writing the 16-bit PCM it receives to a WAV file (the engine's
// call recording). Writes happen behind, on a worker thread (async_file_io.h); closing writes
// the RIFF header with the final sizes.
#ifndef KIV_AUDIO_FILE_RECORDER_H_
#define KIV_AUDIO_FILE_RECORDER_H_

#include <cstddef>
#include <cstdint>

#include "audio/file_player.h"  // FileIoState
#include "audio/filter.h"
#include "audio/pin_format.h"

inline constexpr uint32_t kFileRecorderId = 14;
extern FilterDesc kFileRecorderDesc;

// Methods; where two ids are given the recorder interface (owner 0x4002) and the filter's own id
// reach the same handler.
inline constexpr uint32_t kRecorderOpen = 0xe0001;           // const char* path
inline constexpr uint32_t kRecorderIfOpen = 0x40020001;
inline constexpr uint32_t kRecorderStart = 0xe0100;          // -1 unless paused
inline constexpr uint32_t kRecorderIfStart = 0x40020100;
inline constexpr uint32_t kRecorderPause = 0xe0200;
inline constexpr uint32_t kRecorderIfPause = 0x40020200;
inline constexpr uint32_t kRecorderClose = 0xe0300;          // writes the header
inline constexpr uint32_t kRecorderIfClose = 0x40020300;
inline constexpr uint32_t kRecorderIfGetState = 0x40020504;  // int out: FileIoState
inline constexpr uint32_t kRecorderIfSetMaxSize = 0x40020604;  // int bytes of samples; 0 unlimited

// Event: the maximum size was reached and the file was closed.
inline constexpr uint32_t kRecorderEventMaxSizeReached = 0x40020100;

inline constexpr size_t kWavHeaderSize = 44;
// The 44-byte PCM WAV header for `data_bytes` bytes of samples.
void wav_header_fill(uint8_t header[kWavHeaderSize], int rate, int channels, uint32_t data_bytes);

#endif  // KIV_AUDIO_FILE_RECORDER_H_
