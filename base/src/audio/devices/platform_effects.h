// The platform's own echo canceller, noise suppressor and gain control on a capture session
// (android.media.audiofx), called through the calling thread's JNI environment. A missing class or
// method, or a Java exception, skips the effect with the exception cleared.
#ifndef KIV_AUDIO_DEVICES_PLATFORM_EFFECTS_H_
#define KIV_AUDIO_DEVICES_PLATFORM_EFFECTS_H_

// Whether the platform reports an echo canceller (AcousticEchoCanceler.isAvailable()).
bool platform_echo_canceller_available();

// Each effect object is kept (a global reference) until release_platform_effects for its session:
// the platform drops an effect whose object is collected.
void enable_platform_echo_canceller(int session_id, bool enable);
void enable_platform_noise_suppressor(int session_id);
void disable_platform_gain_control(int session_id);
// Releases (AudioEffect.release()) and forgets the effects kept for the session.
void release_platform_effects(int session_id);

#endif  // KIV_AUDIO_DEVICES_PLATFORM_EFFECTS_H_
