// Outgoing control commands and the session check of joined channels: heartbeats, the silent
// server time-out, resends of unacknowledged states, and the time-outs of unanswered queries and
// handshakes.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "connection/join_sequence.h"
#include "connection/join_sequence_internal.h"
#include "connection/protocol_header.h"
#include "foundation/log_front.h"
#include "foundation/settings.h"

namespace Kiv {

using join_detail::kHandshakeTimeoutMs;
using join_detail::kQueryTimeoutMs;
using join_detail::nowMs;

// Builds the heartbeat in two steps: first the plain fields with two empty mute arrays, then as
// many mute entries as fit in the rest of one command. Invalid UTF-8 is written with replacement
// characters, as dump() would otherwise throw. The window position is kept per channel in
// mHeartbeatMuteCursor.
std::string buildHeartbeatJson(ConnHandler& h, ChannelConnInfo& c, bool includeDevice) {
  nlohmann::ordered_json j;
  if (includeDevice) {
    j["kv"] = std::to_string(220909);
    j["mf"] = getDeviceManufacturer();
    j["md"] = getDeviceModel();
    j["os"] = "a";
    j["ov"] = getDeviceVersion();
  }
  j["rt"] = c.mCurrentRoute;
  j["rl"] = c.mRole.load();
  j["mt"] = c.mAckedAudioMute.load();
  j["width"] = h.mVideoWidth.load();
  j["height"] = h.mVideoHeight.load();
  j["fps"] = h.mVideoFrameRate.load();
  j["videoMute"] = nlohmann::ordered_json::array();
  j["audioMute"] = nlohmann::ordered_json::array();
  auto dump = [](const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The mute lists go in whole when they fit the command limit. A room with more muted users than
  // one heartbeat holds gets a window that moves on with every heartbeat, so each entry is still
  // repeated to the server, a few heartbeats apart.
  struct Entry {
    bool video;
    nlohmann::ordered_json item;
    size_t size;
  };
  std::vector<Entry> entries;
  size_t total = 0;
  for (const auto* map : {&h.mVideoMuteMap, &h.mAudioMuteMap}) {
    for (const auto& [uid, mute] : *map) {
      nlohmann::ordered_json item = {{"uid", uid}, {"mute", mute != 0 ? 1 : 0}};
      const size_t size = dump(item).size() + 1;  // with its comma
      entries.push_back({map == &h.mVideoMuteMap, std::move(item), size});
      total += size;
    }
  }
  // The inner min keeps the unsigned subtraction from wrapping when the plain fields alone reach
  // the limit; the budget is then 0 and no mute entry is added.
  size_t budget = kMaxCommandPayload - std::min(kMaxCommandPayload, dump(j).size());
  const size_t n = entries.size();
  size_t first = 0;
  if (total > budget && n > 0) {
    // The modulo keeps the stored cursor valid after entries have gone: a cursor of 8 with 5
    // entries left starts at entry 3.
    first = c.mHeartbeatMuteCursor % n;
  }
  size_t taken = 0;
  for (; taken < n; ++taken) {
    Entry& e = entries[(first + taken) % n];
    if (e.size > budget) break;
    budget -= e.size;
    j[e.video ? "videoMute" : "audioMute"].push_back(std::move(e.item));
  }
  // Not everything fitted, so the next window starts at the first entry left out. With 10 entries,
  // a start of 8 and room for 5, entries 8, 9, 0, 1 and 2 go out and the cursor becomes 13 % 10 =
  // 3.
  if (taken < n) {
    c.mHeartbeatMuteCursor = static_cast<uint32_t>((first + taken) % n);
  } else {
    c.mHeartbeatMuteCursor = 0;
  }
  return dump(j);
}

// Sends the text as the payload of one TCP command and passes on the result of sendCommand; the
// heartbeat code takes a negative one as not sent.
int JoinSequence::sendJson(const ChannelPtr& c, uint8_t type, const std::string& text) {
  return c->mPacketCmd.sendCommand(type, static_cast<uint32_t>(currentTimeMs()), reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<int>(text.size()), kTransportTcp, nullptr);
}

// The packet type alone carries the state, so there is no payload. Nothing is marked as
// acknowledged here: superviseChannels repeats the command while the local and the acknowledged
// value differ.
void JoinSequence::sendMute(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("sendMute for %s channel %s %d, now_ack=%d", c->kindName(), c->mRoomName, h.mLocalAudioMute.load(),
               c->mAckedAudioMute.load());
  c->mPacketCmd.sendCommand(h.mLocalAudioMute.load() ? PT_MUTE : PT_UNMUTE, static_cast<uint32_t>(currentTimeMs()),
                            nullptr, 0, kTransportTcp, nullptr);
}

void JoinSequence::sendChangeRole(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("sendChangeRole for %s channel %s %d, now_ack=%d", c->kindName(), c->mRoomName, h.mWantedRole.load(),
               c->mRole.load());
  const std::string& key = h.mAppKey;
  // Layout: a little-endian 1, the user unit from offset 4, the key from offset 80 and the key's
  // length in the last 4 bytes. The fixed offset 80 stays inside the buffer only while
  // kUserUnitSize is at least 76. A 32-byte key puts its length at offset 112.
  std::vector<uint8_t> payload(4 + kUserUnitSize + key.size() + 4, 0);
  writeLe32(payload.data(), 1);
  UserUnit u{};
  // h.mUid is used only while the channel's acknowledged id is still 0.
  u.userId = c->mAckedUid.load() != 0 ? c->mAckedUid.load() : h.mUid.load();
  u.opus = h.mOpus;
  u.audioMuted = h.mLocalAudioMute.load();
  u.role = h.mWantedRole.load();
  u.sampleRate = h.mSampleRate;
  memcpy(payload.data() + 4, &u, sizeof(u));
  memcpy(payload.data() + 80, key.data(), key.size());
  writeLe32(payload.data() + 80 + key.size(), static_cast<uint32_t>(key.size()));
  c->mPacketCmd.sendCommand(h.mWantedRole.load() == 0 ? PT_TALKER : PT_AUDIENCE, static_cast<uint32_t>(currentTimeMs()),
                            payload.data(), static_cast<int>(payload.size()), kTransportTcp, nullptr);
  // An audience member asks at once for the room's default media path.
  if (h.mWantedRole.load() == 1) h.sendSwitchStream(c, c->mDefaultStreamType.load(), false);
}

void JoinSequence::sendVideoMute(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("sendVideoMute for %s channel %s %d, now_ack=%d", c->kindName(), c->mRoomName, h.mLocalVideoMute.load(),
               c->mAckedVideoMute.load());
  sendJson(c, PT_VIDEO_CMD, nlohmann::ordered_json{{"type", "mute"}, {"state", h.mLocalVideoMute.load()}}.dump());
}

void JoinSequence::sendVideoChangeRole(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("sendVideoChangeRole for %s channel %s %d, now_ack=%d", c->kindName(), c->mRoomName,
               h.mVideoEnabled.load(), c->mAckedVideoOn.load());
  const std::string text = h.mVideoEnabled.load()
                               ? nlohmann::ordered_json{{"type", "on"}, {"codec", h.mVideoCodec}}.dump()
                               : std::string("{\"type\":\"off\"}");
  sendJson(c, PT_VIDEO_CMD, text);
}

void JoinSequence::sendLocalVideoChangeRole(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("sendLocalVideoChangeRole for %s channel %s %d, now_ack=%d", c->kindName(), c->mRoomName,
               h.mLocalVideoEnabled.load(), c->mAckedLocalVideo.load());
  sendJson(c, PT_VIDEO_CMD, h.mLocalVideoEnabled.load() ? "{\"type\":\"local_on\"}" : "{\"type\":\"local_off\"}");
}

// Logs joins and rejoins that take long, with lines for 1, 3 and 5 seconds. The counters hold how
// many of them are out, so later passes do not repeat a line.
void JoinSequence::logJoinProgress(ConnHandler& h, int64_t now) {
  for (const auto& entry : h.copyChannels()) {
    ChannelConnInfo& c = *entry.second;
    // One call moves on by one stage at most. If the first pass comes 6000 ms after the start, it
    // writes the 1 s line, the next pass the 3 s line and the one after that the 5 s line. A start
    // of 0 means nothing is being timed.
    auto step = [&](int64_t start, int32_t* count, const char* l1, const char* l3, const char* l5, bool failedLine) {
      if (start == 0) return;
      const int64_t e = now - start;
      if (e <= 1000) return;
      if (*count == 0) {
        kiv_info_ext_aliyun(l1, c.mJoinStage, c.mRoomName);
        *count = 1;
      } else if (*count == 1 && e > 3000) {
        kiv_info_ext_aliyun(l3, c.mJoinStage, c.mRoomName);
        *count = 2;
      } else if (*count == 2 && e > 5000) {
        kiv_info_ext_aliyun(l5, c.mJoinStage, c.mRoomName);
        *count = 3;
        if (failedLine && (c.mJoinFailedLogMs == 0 || now - c.mJoinFailedLogMs >= 1000)) {
          kiv_info_ext_aliyun("join failed in 5s for room: %s", c.mRoomName);
          c.mJoinFailedLogMs = now;
        }
      }
    };
    step(c.mJoinStartMs, &c.mJoinReportCount, "join update in 1s, reason: %d for room: %s",
         "join update in 3s, reason: %d for room: %s", "join update in 5s, reason: %d for room: %s", true);
    step(c.mRejoinStartMs, &c.mRejoinReportCount, "rejoin update in 1s, reason: %d for room: %s",
         "rejoin update in 3s, reason: %d for room: %s", "rejoin update in 5s, reason: %d for room: %s", false);
  }
}

// One pass over the channels, to be called again and again: a deadline is noticed only when a pass
// runs. Channels that are querying or handshaking are checked for an overdue answer; only joined
// ones get heartbeats, silence checks and resends.
void JoinSequence::superviseChannels(ConnHandler& h) {
  if (!h.isStarted()) return;
  if (!h.getMasterChannel()) {
    kiv_error_ext("master channel ptr is null but ui started");
    return;
  }
  const int64_t now = nowMs();
  logJoinProgress(h, now);
  std::vector<ChannelPtr> joined;
  for (const auto& entry : h.copyChannels()) {
    const ChannelPtr& c = entry.second;
    const int32_t status = c->mStatus.load();
    // A server that accepted the connection and never answers is treated like one that refused it.
    if (status == kStatusQuerying && c->mQuerySentMs != 0 && now - c->mQuerySentMs >= kQueryTimeoutMs) {
      kiv_warning_ext("query timeout after %lld ms for room: %s", static_cast<long long>(now - c->mQuerySentMs),
                      c->mRoomName);
      // Cleared before the next server is tried, so that the next pass does not report the same
      // time-out again.
      c->mQuerySentMs = 0;
      h.socketService().close(c->mQueryTcpIndex);
      h.socketService().close(c->mQueryUdpIndex);
      if (c->isMaster()) {
        if (ConnObserver* o = h.observer()) o->onWarning(c->roomName(), 1006, "find center server unavailable");
      }
      h.connectNextServer(c);
      continue;
    }
    if (status == kStatusHandshaking && c->mHandshakeSentMs != 0 && now - c->mHandshakeSentMs >= kHandshakeTimeoutMs) {
      kiv_warning_ext("handshake timeout after %lld ms for room: %s",
                      static_cast<long long>(now - c->mHandshakeSentMs), c->mRoomName);
      c->mHandshakeSentMs = 0;
      if (c->isMaster()) {
        if (ConnObserver* o = h.observer()) o->onWarning(c->roomName(), 1010, "connect server handshake error");
      }
      // Leaves kStatusHandshaking first, so later passes do not apply the handshake deadline while
      // the reconnect waits for its delay.
      c->mStatus = kStatusConnectingServer;
      closeChannelTransports(h, c);
      postReconnect(h, c, c->mAsReconnectDelayMs);
      continue;
    }
    if (status != kStatusJoined) continue;

    // Heartbeats start 2300 ms after the last reply and repeat every 500 ms until one arrives.
    // With a reply at 0 they go out at about 2300, 2800, 3300 and so on, while a server that
    // answers promptly gets one roughly every 2.3 s.
    if (now - c->mLastTcpHeartbeatReplyMs.load() >= 2300 && now - c->mLastTcpHeartbeatSentMs.load() >= 500) {
      const bool device = c->mDeviceInfoFlag.load();
      if (sendJson(c, PT_HEARTBEAT, buildHeartbeatJson(h, *c, device)) < 0) {
        kiv_error_ext("tcp heartbeat not sent for room: %s", c->mRoomName);
      }
      // Flipped after each attempt, even a failed one, so the device fields go into every second
      // heartbeat.
      c->mDeviceInfoFlag = !device;
      if (now - c->mLastStatusLogMs.load() >= 4001) {
        c->mLastStatusLogMs = now;
        kiv_info_ext("%s%s ack role: %d, pending role: %d, ack mute %d, pending mute: %d, audio send: %d, lastheart: %llu",
                     c->isMaster() ? "master room: " : "relay room: ", c->mRoomName, c->mRole.load(),
                     h.mWantedRole.load(), c->mAckedAudioMute.load(), h.mLocalAudioMute.load(), h.mAudioSent.load(),
                     static_cast<unsigned long long>(c->mLastTcpHeartbeatReplyMs.load()));
      }
      h.mAudioSent = 0;
      c->mLastTcpHeartbeatSentMs = now;
    }
    if (now - c->mLastUdpHeartbeatReplyMs.load() >= 2000 && now - c->mLastUdpHeartbeatSentMs.load() >= 250) {
      c->mPacketCmd.sendUdpHeartbeat(static_cast<uint32_t>(currentTimeMs()), static_cast<uint32_t>(c->mUdpRoundTripMs.load()),
                                     c->mUdpToken.data(), c->mUdpTokenLength);
      c->mLastUdpHeartbeatSentMs = now;
    }
    // With this switch on, mLastReceiveMs alone decides. With it off, both heartbeat replies must
    // be overdue, so a server that still answers over one transport is kept.
    if (h.mHeartBeatReconnectFixOn.load()) {
      const int64_t last = c->mLastReceiveMs.load();
      if (last != 0 && now - last >= 6901) {
        kiv_warning_ext("new heart beat timeout, reconnect: %lld", static_cast<long long>(now - last));
        h.socketService().close(c->mServerTcpIndex);
        // 0 turns the check off until the stamp is set again, so one silence does not close the
        // connection on each pass. close() only queues its work, so the channel may still count as
        // joined for a moment.
        c->mLastReceiveMs = 0;
      }
    } else {
      const int64_t tcp = c->mLastTcpHeartbeatReplyMs.load();
      const int64_t udp = c->mLastUdpHeartbeatReplyMs.load();
      // A zero on either side skips the check. TCP silent for 7000 ms with UDP silent for only
      // 5000 ms is not a time-out yet.
      if (tcp != 0 && now - tcp >= 6901 && udp != 0 && now - udp >= 6001) {
        kiv_warning_ext("heart beat timeout, reconnect: %lld, %lld", static_cast<long long>(now - tcp),
                        static_cast<long long>(now - udp));
        h.socketService().close(c->mServerTcpIndex);
        c->mLastTcpHeartbeatReplyMs = 0;
        c->mLastUdpHeartbeatReplyMs = 0;
      }
    }
    // The five states share one stamp, which moves even when nothing differed. A new change may
    // therefore wait about 500 ms, and an unacknowledged command is repeated at that pace.
    if (now - c->mLastResendMs >= 500) {
      if (h.mLocalAudioMute.load() != c->mAckedAudioMute.load()) sendMute(h, c);
      if (h.mWantedRole.load() != c->mRole.load()) sendChangeRole(h, c);
      if (h.mLocalVideoMute.load() != c->mAckedVideoMute.load()) sendVideoMute(h, c);
      if (h.mVideoEnabled.load() != c->mAckedVideoOn.load()) sendVideoChangeRole(h, c);
      if (h.mLocalVideoEnabled.load() != c->mAckedLocalVideo.load()) sendLocalVideoChangeRole(h, c);
      c->mLastResendMs = now;
    }
    const int64_t lastUdp = c->mLastUdpReceiveMs.load();
    // This only logs. Moving the stamp to now makes the warning return after another full
    // mUdpCheckTimeMs and not on the very next pass.
    if (lastUdp != 0 && now - lastUdp > static_cast<int64_t>(c->mUdpCheckTimeMs)) {
      c->mLastUdpReceiveMs = now;
      kiv_warning_ext("user not receive udp in last %ums", c->mUdpCheckTimeMs);
    }
    joined.push_back(c);
  }
  // Video quality records (types 14 and 15), every 2001 ms while video is on: one reading of the
  // video engine per tick, the same for every joined channel (reading advances its since-last counts).
  if (h.mVideoQosReport != 0 && h.mVideoEnabled.load() && !joined.empty() && now - lastVideoQosMs_ >= 2001) {
    lastVideoQosMs_ = now;
    const VideoQualitySnapshot tick = takeVideoQualitySnapshot(h.mLocalVideoEnabled.load() != 0);
    const uint64_t wallMs = currentTimeMs();
    for (const ChannelPtr& c : joined) {
      queueVideoQuality(&c->mStatisticsManager, join_detail::statisticsIds(h, *c), tick, wallMs);
    }
  }
  if (ConnObserver* o = h.observer()) o->onVideoStatTick(now);
}

}  // namespace Kiv
