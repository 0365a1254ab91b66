// Measures the acoustic round trip from loudspeaker to microphone: a graph plays three tones
// through the playback card while a tone scanner listens on the capture card, and the delay is the
// average time from each tone's start to its detection.
#ifndef KIV_AUDIO_DEVICES_ECHO_CALIBRATOR_H_
#define KIV_AUDIO_DEVICES_ECHO_CALIBRATOR_H_

struct FilterFactory;
struct SoundDevice;

namespace Kiv {
class CustomRecorder;
class CustomPlayer;
}  // namespace Kiv

// Results besides a measured delay (ms, positive).
inline constexpr int kEchoCalibrationNoCards = 0;
inline constexpr int kEchoCalibrationFailed = 0;     // tones heard out of order or incompletely
inline constexpr int kEchoCalibrationNoEcho = -2;    // nothing heard, or a zero delay
inline constexpr int kEchoCalibrationNoOutcome = 280;  // the measurement could not run

// Runs the measurement at `rate` on a thread of its own and blocks the caller for about three
// seconds. The application recorder and player (may be null) are handed to the cards' reader and
// writer when set.
int echo_calibration_run(FilterFactory* factory, SoundDevice* playback, SoundDevice* capture,
                         int rate, Kiv::CustomRecorder* recorder, Kiv::CustomPlayer* player);

#endif  // KIV_AUDIO_DEVICES_ECHO_CALIBRATOR_H_
