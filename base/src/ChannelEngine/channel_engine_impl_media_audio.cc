// The audio half of the shipped media: the audio engine, the sound cards and the mixer manager.
#include <mutex>

#include "ChannelEngine/audio_config.h"
#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "ChannelEngine/channel_engine_impl_media_real.h"
#include "ChannelEngine/file_decoder.h"
#include "ChannelEngine/mixer_manager.h"
#include "ChannelEngine/sound_card.h"
#include "audio/audio_engine.h"
#include "foundation/foundation.h"

namespace Kiv {

// The mixer manager reports to the engine through this.
class MixerListenerBridge : public MixerListener {
 public:
  // The engine pointer is borrowed, so the engine has to outlive this bridge. The mixer manager in
  // turn holds a raw pointer to the bridge, which is why attach creates the bridge first and
  // destroyMixer deletes only the manager; the bridge stays until the media object goes.
  explicit MixerListenerBridge(ChannelEngineImpl* engine) : engine_(engine) {}
  ~MixerListenerBridge() = default;
  void onSoundStateChanged(int state) override { engine_->onSoundStateChanged(state); }
  void onEffectFinished(int effectId) override { engine_->onEffectFinished(effectId); }

 private:
  ChannelEngineImpl* const engine_;
};

// The result is never null, even when no audio engine could be made. Callers learn of that failure
// through hasAudioEngine and get the reason from engineMediaError.
std::unique_ptr<EngineMedia> makeEngineMedia() { return std::make_unique<RealEngineMedia>(); }

namespace {

// The audio engine is checked before a room engine is built around the media. On failure the
// unique_ptr frees the half-built media and the caller gets null; on success the room engine takes
// over ownership. The observer is set only after the constructor has returned, so it is not yet
// known to the engine while the constructor runs.
ChannelEngine* createEngine(ChannelObserver* observer) {
  std::unique_ptr<EngineMedia> media = makeEngineMedia();
  if (!media->hasAudioEngine()) return nullptr;
  auto* engine = new ChannelEngineImpl(std::move(media));
  engine->setObserver(observer);
  return engine;
}

// Registration hands out the address of this table, so it needs static storage and must stay at
// namespace scope.
const ChannelEngineBackend kBackend{&createEngine, &engineMediaError};

// The shared library links every unit whole, so this runs whenever the engine is in the library.
[[maybe_unused]] const bool kRegistered = [] {
  // This happens during static initialisation, before anyone can ask for an engine through the
  // backend. The returned true only gives the constant a value to hold; the registration is the
  // point of the lambda.
  registerChannelEngineBackend(&kBackend);
  return true;
}();

}  // namespace

const char* engineMediaError() { return AudioFactory::GetError(); }

// Without an audio engine the constructor stops early and leaves the video engine, the sound cards
// and the mixer null. Such an object can still be destroyed normally, because every teardown step
// accepts null members.
RealEngineMedia::RealEngineMedia() {
  mAudio = AudioFactory::GetEngineInstance();
  if (mAudio == nullptr) return;
  buildVideo();
  mRecorder = std::make_unique<CustomRecorder>();
  mPlayer = std::make_unique<CustomPlayer>();
}

RealEngineMedia::~RealEngineMedia() {
  // Both steps null what they delete, so running them here after an explicit teardown does nothing
  // more. The mixer manager goes first because it was given mAudio, which destroyAll deletes.
  destroyMixer();
  destroyAll();
}

// The lambdas capture the engine as a raw pointer. They are reached only through the video
// observer bridge, and stopAllMedia closes that bridge, so stopAllMedia has to run while the
// engine is still alive.
void RealEngineMedia::attach(ChannelEngineImpl* engine, ConnHandler* handler) {
  VideoReports reports;
  reports.sendVideoFrame = [engine](uint32_t uid, const uint8_t* data, int length, int kind, bool retransmit) {
    engine->sendVideoFrame(uid, data, length, kind, retransmit);
  };
  reports.firstLocalFrame = [engine](int w, int h) { engine->onFirstLocalVideoFrame(w, h); };
  reports.firstLocalFramePublished = [engine] { engine->onFirstLocalVideoFramePublished(); };
  reports.firstRemoteDecoded = [engine](uint32_t uid, int w, int h) { engine->onFirstRemoteVideoDecoded(uid, w, h); };
  reports.firstRemoteFrame = [engine](uint32_t uid, int w, int h) { engine->onFirstRemoteVideoFrame(uid, w, h); };
  attachVideo(std::move(reports));
  mMixerListener = std::make_unique<MixerListenerBridge>(engine);
  // The manager gets four borrowed pointers, and all of them must exist at this point: engine,
  // audio engine, handler and the listener made on the line above. The handler then receives the
  // manager itself, which stays owned here.
  mMixer = new MixerManager(engine, mAudio, handler, mMixerListener.get());
  handler->setMixerManager(mMixer);
}

// After this the mixer methods below return -1 or do nothing, since they test mMixer. A call
// before attach, or a second call, deletes null and is harmless.
void RealEngineMedia::destroyMixer() {
  delete mMixer;
  mMixer = nullptr;
}

void RealEngineMedia::destroyAll() {
  if (mAudio != nullptr) {
    // The audio engine may hold raw pointers to the two sound cards from useCustomDevices. They
    // are taken out before it is deleted, and the cards themselves are freed only at the end of
    // this method, so the engine never outlives a card it uses.
    mAudio->setCustomRecorder(nullptr);
    mAudio->setCustomPlayer(nullptr);
    delete mAudio;
    mAudio = nullptr;
  }
  // The video side is torn down whether or not there was an audio engine; with nothing built, each
  // of its steps is skipped.
  destroyVideo();
  mRecorder.reset();
  mPlayer.reset();
}

// ---- audio engine

void RealEngineMedia::useCustomDevices(bool recorder, bool player) {
  // Each call sets both directions, so false actively removes a card instead of leaving it as it
  // was. For example, (true, false) installs the recorder and clears any custom player.
  mAudio->setCustomRecorder(recorder ? mRecorder.get() : nullptr);
  mAudio->setCustomPlayer(player ? mPlayer.get() : nullptr);
}
// The plain forwards from here on take a live mAudio for granted, so they need hasAudioEngine to
// be true. Only setAudioConfig, engineStop and engineIsStarted accept a missing engine, which lets
// them be called during teardown.
void RealEngineMedia::setUplinkEncodeMode(int mode) { mAudio->setUplinkEncodeMode(mode); }
int RealEngineMedia::getUplinkEncodeMode() { return mAudio->getUplinkEncodeMode(); }
int RealEngineMedia::getSampleRate() { return mAudio->getSampleRate(); }
int RealEngineMedia::audioChannels() {
  // Without a configuration the answer is one channel, so callers always get a usable count.
  const AudioConfig* config = mAudio->getAudioConfig();
  return config != nullptr ? config->channels : 1;
}
void RealEngineMedia::setAudioConfig(const AudioConfig& config) {
  if (mAudio != nullptr) mAudio->setAudioConfig(config);
}
void RealEngineMedia::engineStop() {
  if (mAudio != nullptr) mAudio->engineStop();
}
bool RealEngineMedia::engineIsStarted() { return mAudio != nullptr && mAudio->engineIsStarted(); }
int RealEngineMedia::channelEngineStart(int mode) { return mAudio->channelEngineStart(mode); }
int RealEngineMedia::changeEngineMode(int mode) { return mAudio->changeEngineMode(mode); }
void RealEngineMedia::adjustMicVolume(int volume) { mAudio->adjustMicVolume(volume); }
void RealEngineMedia::adjustPlayVolume(int volume) { mAudio->adjustPlayVolume(volume); }
void RealEngineMedia::setRecordEventObserver(EventObserver* observer, int intervalMs, int64_t observerId) {
  mAudio->setRecordEventObsever(observer, intervalMs, observerId);
}
void RealEngineMedia::setUplinkSink(DataObserver* observer, int64_t observerId) {
  // When the engine has no input stream the observer is not installed and the caller is not told.
  if (AudioStream* uplink = mAudio->getInputStream()) uplink->setAudioSink(observer, observerId);
}
// Null can mean two things here: there is no output stream, or the stream gave no source. Callers
// have to handle both alike.
AudioSource* RealEngineMedia::createRemoteSource() {
  AudioStream* downlink = mAudio->getOutputStream();
  return downlink != nullptr ? downlink->createRemoteSource() : nullptr;
}
int RealEngineMedia::startRecord(const char* path) { return mAudio->startRecord(path); }
void RealEngineMedia::stopRecord() { mAudio->stopRecord(); }
void RealEngineMedia::refreshAudioMode(bool speaker) { mAudio->refreshAudioMode(speaker); }
void RealEngineMedia::setCaptureEnabled(bool enabled) { mAudio->setCaptureEnabled(enabled); }
int RealEngineMedia::enableInEarMonitoring(bool enable) { return mAudio->enableInEarMonitoring(enable); }
int RealEngineMedia::setInEarMonitoringVolume(int volume) { return mAudio->setInEarMonitoringVolume(volume); }
void RealEngineMedia::setCallVolume(int volume) { mAudio->setCallVolume(volume); }
void RealEngineMedia::setAudioRoute(int route) { mAudio->setAudioRoute(route); }
void RealEngineMedia::setRecordDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) {
  mAudio->setRecordDataObsever(o, id, rate, channels, size);
}
void RealEngineMedia::setPlaybackDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) {
  mAudio->setPlaybackDataObsever(o, id, rate, channels, size);
}
void RealEngineMedia::setInEarMonitoringDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) {
  mAudio->setInEarMonitoringDataObserver(o, id, rate, channels, size);
}
ChannelPlayer* RealEngineMedia::createChannelPlayer(bool publish, int rate, int channels) {
  // The stream decides where the player is heard: the input stream carries it to the room, the
  // output stream plays it locally. A missing stream gives a null player.
  AudioStream* stream = publish ? mAudio->getInputStream() : mAudio->getOutputStream();
  return stream != nullptr ? ChannelPlayerImpl::create(stream, rate, channels) : nullptr;
}

void RealEngineMedia::applyServerTuning(int packetIntervalMs, int packetLossPerc, int disableAvSync,
                                        int disablePacing) {
  applyServerTuningSwitches(packetIntervalMs, packetLossPerc, disableAvSync, disablePacing);
}

// ---- sound cards

void RealEngineMedia::configureExternalRecorder(int rate, int channels) {
  if (mRecorder) mRecorder->setAppFormat(rate, channels);
}
bool RealEngineMedia::pushExternalRecordFrame(const uint8_t* data, int length) {
  // A frame that arrives before the recorder has started is dropped, not queued. True means only
  // that the frame was handed to the card.
  if (!mRecorder || !mRecorder->isStarted()) return false;
  pushToSoundCard(mRecorder.get(), data, length);
  return true;
}
void RealEngineMedia::configureExternalPlayer(DataObserver* observer, int64_t observerId, int rate, int channels,
                                              int frameSize) {
  if (mPlayer) mPlayer->configure(observer, static_cast<uint32_t>(observerId), rate, channels, frameSize);
}

// ---- mixer manager

int RealEngineMedia::getSoundPosition() { return mMixer ? mMixer->getSoundPosition() : -1; }
int RealEngineMedia::getSoundDuration() { return mMixer ? mMixer->getSoundDuration() : -1; }
int RealEngineMedia::setSoundVolume(int volume) { return mMixer ? mMixer->setSoundVolume(volume) : -1; }
int RealEngineMedia::setSoundPlayoutVolume(int volume) { return mMixer ? mMixer->setSoundPlayoutVolume(volume) : -1; }
int RealEngineMedia::setSoundPublishVolume(int volume) { return mMixer ? mMixer->setSoundPublishVolume(volume) : -1; }
int RealEngineMedia::getSoundPlayoutVolume() { return mMixer ? mMixer->getSoundPlayoutVolume() : -1; }
int RealEngineMedia::getSoundPublishVolume() { return mMixer ? mMixer->getSoundPublishVolume() : -1; }
int RealEngineMedia::getEffectsVolume() { return mMixer ? mMixer->getEffectsVolume() : -1; }
int RealEngineMedia::setEffectsVolume(int volume) { return mMixer ? mMixer->setEffectsVolume(volume) : -1; }
int RealEngineMedia::setVolumeOfEffect(int effectId, int volume) {
  return mMixer ? mMixer->setVolumeOfEffect(effectId, volume) : -1;
}
void RealEngineMedia::stopSound() {
  if (mMixer) mMixer->stopSound();
}
void RealEngineMedia::stopAllEffects() {
  if (mMixer) mMixer->stopAllEffects();
}
void RealEngineMedia::applyFileDecoderSettings(const OnlineEngineValues& values) {
  // Both values are optional, and an absent one leaves the decoder's current setting alone.
  // Neither call goes through mMixer, so the settings can be applied before a manager exists.
  if (values.android_decode_timeout) setFileDecoderDequeueTimeout(*values.android_decode_timeout);
  if (values.legacy_dequeue_handle) setFileDecoderLegacyDequeueHandle(*values.legacy_dequeue_handle);
}

}  // namespace Kiv
