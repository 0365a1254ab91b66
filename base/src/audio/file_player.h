// KivRawFilePlayer: a source filter playing a raw or WAV file of 16-bit PCM, or PCM pushed in by
// the application, one 10 ms block per tick; it loops after a pause or stops at the end of the
// file. It can also front a sound-device reader, whose blocks it then passes on instead.
//
// Files are read ahead on a worker thread (async_file_io.h), so the ticker never waits on storage.
#ifndef KIV_AUDIO_FILE_PLAYER_H_
#define KIV_AUDIO_FILE_PLAYER_H_

#include <cstdint>

#include "audio/filter.h"
#include "audio/pin_format.h"

inline constexpr uint32_t kFilePlayerId = 13;
extern FilterDesc kFilePlayerDesc;

enum FileIoState : int { kFileClosed = 0, kFilePaused = 1, kFileRunning = 2 };

// Methods; where two ids are given the player interface (owner 0x4001) and the filter's own id
// reach the same handler.
inline constexpr uint32_t kPlayerOpen = 0xd0008;            // const char* path
inline constexpr uint32_t kPlayerIfOpen = 0x40010001;       // const char* path
inline constexpr uint32_t kPlayerStart = 0xd0100;
inline constexpr uint32_t kPlayerIfStart = 0x40010100;
inline constexpr uint32_t kPlayerPause = 0xd0904;
inline constexpr uint32_t kPlayerIfPause = 0x40010200;
inline constexpr uint32_t kPlayerStop = 0xd0200;            // paused, back to the first sample
inline constexpr uint32_t kPlayerClose = 0xd0300;
inline constexpr uint32_t kPlayerIfClose = 0x40010300;
inline constexpr uint32_t kPlayerIfGetState = 0x40010504;   // int out: FileIoState
inline constexpr uint32_t kPlayerLoop = 0xd0404;            // int ms between loops; < 0 plays once
inline constexpr uint32_t kPlayerIfLoop = 0x40010604;
inline constexpr uint32_t kPlayerIsClosed = 0xd0504;        // int out: 1 when closed
inline constexpr uint32_t kPlayerPush = 0xd0608;            // MessageBlock*, taken
inline constexpr uint32_t kPlayerSetAppFeed = 0xd0704;      // int: no file, PCM is pushed
inline constexpr uint32_t kPlayerSeek = 0xd0a04;            // int ms from the start
inline constexpr uint32_t kPlayerSetChannels = 0xd0804;     // int

// Events.
inline constexpr uint32_t kPlayerEventFormatChanged = 0x20000;
inline constexpr uint32_t kPlayerEventEndOfFile = 0x40010000;

// Configuration by the graph builder: the sound-device reader to front (not owned), and whether
// the next start runs it.
void player_set_capture_reader(Filter* player, Filter* reader);
void player_set_capture(Filter* player, bool on);

#endif  // KIV_AUDIO_FILE_PLAYER_H_
