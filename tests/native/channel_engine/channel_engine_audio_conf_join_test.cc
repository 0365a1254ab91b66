// A hostile or broken center server's audio configuration through a real join: the loopback center
// sends the values in its reply, the room engine builds the configuration and the shipped audio
// engine starts with it on the Linux OpenSL ES library. Values the engine cannot run with are
// refused (the offline ones stay) and the call carries audio; values it can use are taken.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ChannelEngine/audio_config.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "ChannelEngine/channel_engine_impl_media.h"
#include "audio/audio_engine.h"
#include "connection/dns_resolver.h"
#include "dns/dns_responder.h"
#include "fake_media.h"
#include "foundation/startup_tables.h"
#include "media_service/media_service.h"
#include "support/log_capture.h"
#include "support/loopback_net.h"

namespace {

using kivtest::waitUntil;

// This process's own loopback addresses, so concurrent test runs never meet.
const std::string kAddress = kiv_test::loopbackIp(47, 1);
const std::string kDnsAddress = kiv_test::loopbackIp(48, 1);
constexpr const char* kAppKey = "kivconfkey";

struct HostileCase {
  const char* name;
  const char* element;  // the audio_params element for audio mode 0, as JSON text
  int rate;             // what the engine runs at after the join
  int channels;
  int bitrate;
  int bgmBitrate;
  int complexity;
  int bgmDelaySpeaker;
  bool refused;  // a "refused" line is logged
};

class AudioConfJoinTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    kivpeer::MediaService::Options o;
    o.address = kAddress;
    o.scenario.center.config = {{"audio_configs",
                                 {{"talker_params",
                                   {{"enable", true}, {"audio_params", {nlohmann::json::parse(GetParam().element)}}}}}}};
    service_ = std::make_unique<kivpeer::MediaService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    kivpeer::DnsResponder::Options d;
    d.address = kDnsAddress;
    d.port = 0;
    d.addresses = {kAddress};
    dns_ = std::make_unique<kivpeer::DnsResponder>(d);
    ASSERT_TRUE(dns_->Start(&error)) << error;
    Kiv::setDnsServer("CN", dns_->server());
    Kiv::setCenterDomainOverride({"center.kiv-engine.example"});
    Kiv::set_app_key_string(kAppKey);
  }
  void TearDown() override {
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }

  std::unique_ptr<kivpeer::MediaService> service_;
  std::unique_ptr<kivpeer::DnsResponder> dns_;
};

TEST_P(AudioConfJoinTest, UnusableValuesAreRefusedAndTheCallCarriesAudio) {
  const HostileCase& c = GetParam();
  kiv_test::LogCapture log;
  kivtest::RecordingObserver observer;
  std::unique_ptr<Kiv::EngineMedia> media = Kiv::makeEngineMedia();
  ASSERT_TRUE(media && media->hasAudioEngine()) << Kiv::engineMediaError();
  Kiv::EngineMedia* realMedia = media.get();
  auto engine = std::make_unique<Kiv::ChannelEngineImpl>(std::move(media));
  engine->setObserver(&observer);
  const std::string room = std::string("conf") + c.name;

  ASSERT_EQ(engine->join("token", room.c_str(), 0, "alice"), 0);
  ASSERT_TRUE(waitUntil([&] { return observer.log.countPrefix("onJoinSuccess(" + room + ",") == 1; }, 10000))
      << observer.log.text();
  // The uplink runs: packets of this call reach the media server.
  ASSERT_TRUE(service_->WaitFor(
      [&](const kivpeer::MediaService& s) {
        for (const auto& session : s.Sessions())
          if (session.room == room && session.audio_in >= 20) return true;
        return false;
      },
      std::chrono::milliseconds(8000)))
      << observer.log.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Kiv::AudioEngine* audio = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(audio, nullptr);
  const Kiv::AudioConfig* used = audio->getAudioConfig();
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->samplerate, c.rate);
  EXPECT_EQ(used->channels, c.channels);
  EXPECT_EQ(realMedia->getSampleRate(), c.rate);
  EXPECT_EQ(used->bitrate, c.bitrate);
  EXPECT_EQ(used->bgm_bitrate, c.bgmBitrate);
  EXPECT_EQ(used->opus_complexity, c.complexity);
  EXPECT_EQ(used->bgm_delay_speaker, c.bgmDelaySpeaker);
  EXPECT_EQ(log.contains("refused"), c.refused);

  EXPECT_EQ(engine->leave(), 0);
  ASSERT_TRUE(waitUntil([&] { return observer.log.has("onLeave()"); })) << observer.log.text();
  engine.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Values, AudioConfJoinTest,
    ::testing::Values(
        HostileCase{"Usable", R"({"audio_mode":[0],"samplerate":48000,"channels":2,"bitrate":32000,
            "bgm_bitrate":128000,"opus_complexity":9,"bgm_delay_speaker":600})",
                    48000, 2, 32000, 128000, 9, 600, false},
        HostileCase{"NegativeRate", R"({"audio_mode":[0],"samplerate":-1})", 16000, 1, 48000, 160000, 5, 850, true},
        HostileCase{"HugeRate", R"({"audio_mode":[0],"samplerate":2147483647})", 16000, 1, 48000, 160000, 5, 850,
                    true},
        HostileCase{"OddRate", R"({"audio_mode":[0],"samplerate":12345,"channels":0})", 16000, 1, 48000, 160000, 5,
                    850, true},
        HostileCase{"HugeChannels", R"({"audio_mode":[0],"channels":100000,"samplerate":44100})", 44100, 1, 48000,
                    160000, 5, 850, true},
        HostileCase{"CodecValues", R"({"audio_mode":[0],"bitrate":-5,"bgm_bitrate":2147483647,
            "opus_complexity":99})",
                    16000, 1, 48000, 160000, 5, 850, true},
        HostileCase{"Delays", R"({"audio_mode":[0],"bgm_delay_speaker":2147483647,"aec_delay":100000000,
            "talker_delay_ms":-100000,"audience_delay_ms":2147483647,"wait_delay_factor":-3.5,
            "samplerate":11025})",
                    11025, 1, 48000, 160000, 5, 850, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
