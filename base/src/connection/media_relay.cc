// Media through the connection handler: the channel engine's sends on the joined channels, the
// stream-switch request and its answer, and the room's audio pulled over RTMP.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "connection/conn_handler.h"
#include "connection/protocol_header.h"
#include "connection/rtmp_message.h"
#include "foundation/clock.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// The RTMP delay is judged over windows that only an arriving heartbeat closes: one at 5000 ms
// after the start still belongs to the window, one at 5001 ms ends it.
constexpr int64_t kDelayWindowMs = 5001;
// A window with fewer matched heartbeats gives no verdict, so one or two late ones cannot trigger
// a switch; this also keeps the mean from dividing by zero.
constexpr int kMinDelaySamples = 3;

int64_t nowMs() { return static_cast<int64_t>(monotonicTimeMs()); }

// The handler-wide conditions are checked once per packet, before the channels are visited.
bool audioEligible(const ChannelConnInfo& c) {
  // Role 1 is the audience, which sends no audio. The mute tested here is the channel's own, on
  // top of the handler's mLocalAudioMute, so one channel can be held back while others send.
  return c.mStatus.load() == kStatusJoined && c.mAckedAudioMute.load() == 0 && c.mRole.load() != 1;
}

}  // namespace

// ---- channel record: delay table and puller ------------------------------------------------------

void ChannelConnInfo::recordHeartbeat(uint64_t key, int64_t ms) {
  // Keys with the same remainder share a slot and the newer one replaces the older, so the table
  // stays at a fixed size and old heartbeats simply stop matching.
  std::lock_guard<std::mutex> lock(delayMutex_);
  mDelayTable[key % kDelayTableSize] = DelayEntry{key, ms};
}

bool ChannelConnInfo::heartbeatTime(uint64_t key, int64_t* ms) const {
  std::lock_guard<std::mutex> lock(delayMutex_);
  const DelayEntry& entry = mDelayTable[key % kDelayTableSize];
  // An entry never written (time 0) matches no heartbeat, not even one with key 0.
  if (entry.ms == 0 || entry.key != key) return false;
  *ms = entry.ms;
  return true;
}

void ChannelConnInfo::clearDelayTable() {
  std::lock_guard<std::mutex> lock(delayMutex_);
  std::fill(mDelayTable.begin(), mDelayTable.end(), DelayEntry{});
}

void ChannelConnInfo::stopRtmpPull() {
  // The puller is stopped before the window fields are cleared, because they belong to its thread
  // while it runs.
  mRtmpPuller.stop();
  mStreamMode = 0;
  mDelayWindowStartMs = 0;
  mDelaySum = 0;
  mDelayCount = 0;
}

// ---- sends ----------------------------------------------------------------------------------------

// Every channel is visited: one that may not have the packet (still connecting, refused, audience,
// muted) is passed over, and the channels after it still get theirs.

void ConnHandler::sendAudioPacket(const uint8_t* packet, int length) {
  if (packet == nullptr || length < static_cast<int>(kAudioHeaderSize)) return;
  const uint16_t sequence = readLe16(packet + 2);
  const uint32_t timestamp = readLe32(packet + 4);
  if (!mIsStarted.load() || mLocalAudioMute.load() != 0) return;
  for (const ChannelPtr& channel : channelList()) {
    // Checked again before each channel so that a stop during the loop ends the sending.
    if (!mIsStarted.load()) break;
    ChannelConnInfo& c = *channel;
    if (!audioEligible(c)) continue;
    c.mPacketCmd.sendAudio(PT_AUDIO, packet, length);
    c.mClientStat.onPacketSent(sequence, timestamp);
    mAudioSent = 1;
  }
}

void ConnHandler::sendAudioFecPacket(uint8_t* packet, int length) {
  if (packet == nullptr || length < static_cast<int>(kProtocolHeaderSize)) return;
  if (!mIsStarted.load() || mLocalAudioMute.load() != 0) return;
  for (const ChannelPtr& channel : channelList()) {
    if (!mIsStarted.load()) break;
    ChannelConnInfo& c = *channel;
    if (!audioEligible(c)) continue;
    // The packet is stamped in place with this channel's ids, so the same buffer is rewritten for
    // every eligible channel.
    c.mPacketCmd.sendAudioFec(packet, length);
  }
}

void ConnHandler::sendVideoPacket(uint32_t userId, uint8_t* packet, int length, int kind) {
  if (packet == nullptr || length < static_cast<int>(kProtocolHeaderSize)) return;
  // RTCP feedback about others' streams still goes out while audience or video-muted.
  const bool ownStream = kind == 1;
  if (!mIsStarted.load() || mVideoEnabled.load() == 0) return;
  if (ownStream && (mWantedRole.load() == 1 || mLocalVideoMute.load() != 0)) return;
  for (const ChannelPtr& channel : channelList()) {
    if (!mIsStarted.load()) break;
    ChannelConnInfo& c = *channel;
    if (c.mStatus.load() != kStatusJoined) continue;
    c.mPacketCmd.sendVideo(userId, packet, length);
  }
}

void ConnHandler::sendVideoFecPacket(uint8_t* packet, int length) {
  if (packet == nullptr || length < static_cast<int>(kProtocolHeaderSize)) return;
  if (!mIsStarted.load() || mVideoEnabled.load() == 0 || mWantedRole.load() == 1 || mLocalVideoMute.load() != 0) {
    return;
  }
  for (const ChannelPtr& channel : channelList()) {
    if (!mIsStarted.load()) break;
    ChannelConnInfo& c = *channel;
    if (c.mStatus.load() != kStatusJoined) continue;
    c.mPacketCmd.sendVideoFec(packet, length);
  }
}

// ---- stream switch --------------------------------------------------------------------------------

void ConnHandler::sendSwitchStream(const ChannelPtr& channel, int type, bool live) {
  if (!channel) return;
  // This method only asks: mStreamMode and the puller stay as they are until
  // onStreamSwitchResponse handles the answer. The flag is read once so that the log, the mode and
  // the force field agree.
  const uint32_t forceUdp = channel->mForceUdpPull;
  kiv_info_ext("send switch stream request, type = %d, live = %d, force_udp = %d", type, live ? 1 : 0,
               static_cast<int>(forceUdp));
  if (type != 0 && type != 1) {
    kiv_error_ext("unknown stream type: %d", type);
    return;
  }
  nlohmann::ordered_json request;
  // A forced channel asks for UDP whatever the type: type 1 with the flag set to 1 and live true
  // gives {"mode":"udp","force":1,"phase":"live"}, and without the flag
  // {"mode":"rtmp","phase":"live"}.
  request["mode"] = (type == 0 || forceUdp != 0) ? "udp" : "rtmp";
  if (forceUdp != 0) request["force"] = 1;
  request["phase"] = live ? "live" : "join";
  const std::string text = request.dump();
  channel->mPacketCmd.sendCommand(PT_STREAM_SWITCH, static_cast<uint32_t>(currentTimeMs()),
                                  reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()),
                                  kTransportTcp, nullptr);
}

void ConnHandler::onStreamSwitchResponse(const ChannelPtr& channel, const uint8_t* payload, int length) {
  if (!channel) return;
  std::string mode;
  if (payload != nullptr && length > 0) {
    // Exceptions are turned off, so malformed text gives a discarded value that is not an object;
    // mode then stays empty and is refused below like an unknown one.
    const auto json = nlohmann::json::parse(payload, payload + length, nullptr, false);
    if (json.is_object()) {
      const auto it = json.find("mode");
      if (it != json.end() && it->is_string()) mode = it->get<std::string>();
    }
  }
  if (mode != "udp" && mode != "rtmp") {
    kiv_error_ext("invalid rtmp switch response, mode: %s", mode.substr(0, 64).c_str());
    return;
  }
  const int32_t wanted = mode == "udp" ? 0 : 1;
  kiv_info_ext("switch response mode: %d", wanted);
  ChannelConnInfo& c = *channel;
  const int32_t current = c.mStreamMode.load();
  // A repeated answer changes nothing, so a running puller is not started twice and its delay
  // window is not restarted.
  if (current == wanted) return;
  kiv_info_ext("try to switch stream for %d to %d", current, wanted);
  if (wanted == 0) {
    c.stopRtmpPull();
    return;
  }
  c.mRtmpPuller.setListener(static_cast<int32_t>(c.mRoomId.load()), this);
  // Written before the thread starts; from then on the window is the puller thread's.
  c.mDelaySum = 0;
  c.mDelayCount = 0;
  c.mDelayWindowStartMs = nowMs();
  c.mRtmpPuller.start();
  c.mStreamMode = 1;
}

// ---- RTMP-pulled audio ------------------------------------------------------------------------------

void ConnHandler::onRtmpData(int32_t roomId, uint8_t* bytes, int length) {
  ChannelPtr channel = findChannelByRoomId(static_cast<uint32_t>(roomId));
  if (!channel) return;
  ChannelConnInfo& c = *channel;
  const RtmpMessageCheck check = checkRtmpMessage(bytes, length);
  switch (check.kind) {
    case RtmpMessageCheck::kMarker:
    case RtmpMessageCheck::kOtherType:
      break;
    case RtmpMessageCheck::kTooShort:
      kiv_error_ext("invalid rtp packet from rtmp, len: %d", check.value);
      break;
    case RtmpMessageCheck::kBadVersion:
      kiv_error_ext("invalid rtp packet version: %d", check.value);
      break;
    case RtmpMessageCheck::kShortAudio:
      kiv_error_ext("invalid audio rtp from rtmp: %d", check.value);
      break;
    case RtmpMessageCheck::kShortHeartbeat:
      kiv_error_ext("invalid heartbeat rtp from rtmp: %d", check.value);
      break;
    case RtmpMessageCheck::kMedia:
    case RtmpMessageCheck::kVideo:
      // Outside RTMP mode pulled media is discarded, so messages still arriving around a switch do
      // not reach the listener next to the UDP stream.
      if (c.mStreamMode.load() == 1) c.mPacketCmd.dispatchMedia(bytes, check.length);
      break;
    case RtmpMessageCheck::kHeartbeat: {
      // How much later than its UDP copy the heartbeat came over RTMP.
      const uint64_t key = (static_cast<uint64_t>(readLe32(bytes + 8)) << 32) | readLe16(bytes + 2);
      const int64_t now = nowMs();
      int64_t udpMs = 0;
      // The key joins the id at byte 8 with the sequence: id 7 and sequence 300 give 7 * 2^32 +
      // 300 = 30064771372. recordHeartbeat has to be given the same key. A heartbeat whose UDP
      // copy is not in the table is not counted.
      if (c.heartbeatTime(key, &udpMs)) {
        c.mDelaySum += now - udpMs;
        c.mDelayCount += 1;
      }
      if (now - c.mDelayWindowStartMs >= kDelayWindowMs) {
        if (c.mDelayCount >= kMinDelaySamples) {
          const int64_t mean = c.mDelaySum / c.mDelayCount;
          // Delays of 900, 1000 and 1400 ms have the mean 1100, which with a limit of 1000 asks
          // for UDP; a mean equal to the limit does not.
          if (mean > mRtmpPoorDelayMs.load()) {
            kiv_info_ext("rtmp poor, request switch to udp, delay: %d", static_cast<int>(mean));
            sendSwitchStream(channel, 0, true);
          }
        }
        // A new window starts whatever the verdict, so while RTMP stays slow and no switch has
        // happened, the request is repeated window by window.
        c.mDelayWindowStartMs = now;
        c.mDelaySum = 0;
        c.mDelayCount = 0;
      }
      break;
    }
    default:
      break;
  }
}

// The puller is not stopped here. The request goes out, and an answer of "udp" then stops it
// through onStreamSwitchResponse.
void ConnHandler::onRtmpFailure(int32_t roomId) {
  if (ChannelPtr channel = findChannelByRoomId(static_cast<uint32_t>(roomId))) sendSwitchStream(channel, 0, true);
}

}  // namespace Kiv
