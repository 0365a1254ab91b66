// The bare components of one party in a call, driven directly on the same frames the call
// benchmark says: WebRTC's audio processing (AEC3, noise suppression, high-pass filter) and opus
// encoding of the uplink, and one NetEq with opus decoding per remote talker, then their mix. It
// prints the CPU-seconds they take per second of call for 2, 4 and 8 talkers in a room: the
// floor beside which the engine's own cost is read.
//   call_components_bench <speech.wav (16-bit mono)>
#include <opus/opus.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "api/neteq/neteq.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "system_wrappers/include/clock.h"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

bool readWav(const char* path, std::vector<int16_t>* samples, int* rate) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<uint8_t> b;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  std::fclose(f);
  auto le32 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  int channels = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le32(at + 4);
    const size_t body = at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && body + 16 <= b.size()) {
      channels = b[body + 2] | b[body + 3] << 8;
      *rate = static_cast<int>(le32(body + 4));
    } else if (std::memcmp(b.data() + at, "data", 4) == 0 && channels == 1) {
      const size_t bytes = std::min<size_t>(size, b.size() - body);
      samples->resize(bytes / 2);
      std::memcpy(samples->data(), b.data() + body, samples->size() * 2);
      return !samples->empty();
    }
    at = body + size + (size & 1);
  }
  return false;
}

struct Packet {
  std::vector<uint8_t> payload;
};

// What one party does for `seconds` of call with `talkers` in the room; CPU-seconds it took.
double runParty(const std::vector<int16_t>& speech, int rate, int talkers, int seconds) {
  const int frame = rate / 100;
  const int passes = seconds * 100;

  // Uplink: the microphone's frames (speech) with the speaker's (the same speech, later) as the
  // echo reference; opus at 20 ms.
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = webrtc::AudioProcessingBuilder().Create();
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.high_pass_filter.enabled = true;
  apm->ApplyConfig(config);
  webrtc::StreamConfig stream(rate, 1);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(48000));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));

  // The remote talkers' packets, made before the clock starts (their encoders run elsewhere).
  std::vector<Packet> packets;
  {
    OpusEncoder* e = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(48000));
    uint8_t out[1500];
    for (int p = 0; p < passes / 2; ++p) {
      const size_t at = (static_cast<size_t>(p) * 2 * frame) % (speech.size() - 2 * frame);
      const int n = opus_encode(e, speech.data() + at, 2 * frame, out, sizeof out);
      packets.push_back({std::vector<uint8_t>(out, out + std::max(n, 0))});
    }
    opus_encoder_destroy(e);
  }
  std::vector<std::unique_ptr<webrtc::NetEq>> receivers;
  for (int t = 1; t < talkers; ++t) {
    webrtc::NetEq::Config c;
    c.sample_rate_hz = rate;
    receivers.push_back(webrtc::DefaultNetEqFactory().CreateNetEq(
        c, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), webrtc::Clock::GetRealTimeClock()));
    if (!receivers.back()->RegisterPayloadType(111, webrtc::SdpAudioFormat("opus", 48000, 2))) {
      std::fprintf(stderr, "NetEq takes no opus decoder\n");
      std::exit(1);
    }
  }

  std::vector<int16_t> near(frame), far(frame), mix(frame);
  uint8_t encoded[1500];
  std::vector<int16_t> pending;
  webrtc::AudioFrame decoded;
  const double start = cpuSeconds();
  for (int p = 0; p < passes; ++p) {
    const size_t at = (static_cast<size_t>(p) * frame) % (speech.size() - frame);
    std::copy_n(speech.data() + at, frame, near.data());
    apm->ProcessReverseStream(far.data(), stream, stream, far.data());
    apm->set_stream_delay_ms(40);
    apm->ProcessStream(near.data(), stream, stream, near.data());
    pending.insert(pending.end(), near.begin(), near.end());
    if (pending.size() >= static_cast<size_t>(2 * frame)) {
      opus_encode(encoder, pending.data(), 2 * frame, encoded, sizeof encoded);
      pending.clear();
    }
    std::fill(mix.begin(), mix.end(), 0);
    for (size_t r = 0; r < receivers.size(); ++r) {
      if (p % 2 == 0) {
        webrtc::RTPHeader h;
        h.payloadType = 111;
        h.sequenceNumber = static_cast<uint16_t>(p / 2);
        h.timestamp = static_cast<uint32_t>(p / 2) * 960;  // opus counts at 48 kHz
        h.ssrc = static_cast<uint32_t>(r + 1);
        const Packet& packet = packets[p / 2];
        receivers[r]->InsertPacket(h, packet.payload);
      }
      bool muted = false;
      receivers[r]->GetAudio(&decoded, &muted);
      const int16_t* d = decoded.data();
      const size_t n = std::min<size_t>(frame, decoded.samples_per_channel_);
      for (size_t i = 0; i < n; ++i) mix[i] = static_cast<int16_t>(std::clamp(mix[i] + d[i * decoded.num_channels_], -32768, 32767));
    }
    far = mix;  // what the speaker plays is the next frame's echo reference
  }
  const double used = cpuSeconds() - start;
  opus_encoder_destroy(encoder);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int16_t> speech;
  int rate = 0;
  if (argc != 2 || !readWav(argv[1], &speech, &rate) || (rate != 16000 && rate != 48000) ||
      speech.size() < static_cast<size_t>(rate)) {
    std::fprintf(stderr, "usage: call_components_bench <speech.wav, 16-bit mono, 16 or 48 kHz, 1 s or more>\n");
    return 2;
  }
  const int seconds = 20;
  std::printf("%-8s | %16s   (AEC3+NS+HPF, opus encode, one NetEq+opus decode per remote talker, mix; %d Hz)\n",
              "talkers", "cpu_s_per_call_s", rate);
  for (int talkers : {2, 4, 8}) {
    std::printf("%-8d | %16.4f\n", talkers, runParty(speech, rate, talkers, seconds) / seconds);
  }
  return 0;
}
