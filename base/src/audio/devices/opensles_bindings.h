// The platform's OpenSL ES library, loaded at run time: the interface ids and the engine creator the
// sound device uses, filled once per process.
#ifndef KIV_AUDIO_DEVICES_OPENSLES_BINDINGS_H_
#define KIV_AUDIO_DEVICES_OPENSLES_BINDINGS_H_

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>

struct OpenSlBindings {
  SLInterfaceID iid_engine = nullptr;
  SLInterfaceID iid_android_simple_buffer_queue = nullptr;
  SLInterfaceID iid_android_configuration = nullptr;
  SLInterfaceID iid_record = nullptr;
  SLInterfaceID iid_volume = nullptr;
  SLInterfaceID iid_play = nullptr;
  SLresult (*create_engine)(SLObjectItf* engine, SLuint32 num_options, const SLEngineOption* options,
                            SLuint32 num_interfaces, const SLInterfaceID* ids,
                            const SLboolean* required) = nullptr;
};

// Opens "libOpenSLES.so" (once per process) and looks up its symbols: -1 when it cannot be opened,
// else the number of the seven symbols that are missing (0: usable).
int opensles_load();
// The bindings filled by opensles_load.
const OpenSlBindings& opensles_bindings();

// The PCM format both directions hand to OpenSL ES: rates other than 8000, 16000, 22050, 32000,
// 44100 and 48000 Hz are passed as -1.
SLuint32 opensles_sample_rate(int rate_hz);
SLDataFormat_PCM opensles_pcm_format(int rate_hz, int channels, SLuint32 channel_mask);

#endif  // KIV_AUDIO_DEVICES_OPENSLES_BINDINGS_H_
