// The join command, user records and every control message received from the media server.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "connection/join_sequence.h"
#include "connection/join_sequence_internal.h"
#include "connection/protocol_header.h"
#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/settings.h"
#include "foundation/upload_log.h"

namespace Kiv {

using join_detail::joinFacts;
using join_detail::nowMs;
using join_detail::statisticsIds;

namespace {

// Gathers this client's state from the handler and the channel into the record the server expects.
// The role comes from the caller and not from the channel, because a join asks for a fixed one.
UserUnit ownRecord(ConnHandler& h, const ChannelConnInfo& c, uint8_t role) {
  UserUnit u{};
  u.userId = h.mUid.load();
  u.opus = h.mOpus;
  u.audioMuted = h.mLocalAudioMute.load();
  u.role = role;
  u.sampleRate = h.mSampleRate;
  u.videoWidth = static_cast<uint32_t>(h.mVideoWidth.load());
  u.videoHeight = static_cast<uint32_t>(h.mVideoHeight.load());
  u.videoFrameRate = static_cast<uint32_t>(h.mVideoFrameRate.load());
  // The name is cut to 15 bytes and its length is sent beside it: a 20-byte name goes out as its
  // first 15 bytes with length 15. The record starts zeroed, so the unused rest of the field stays
  // 0.
  const size_t nameLength = std::min<size_t>(h.mUserName.size(), 15);
  u.userNameLength = static_cast<uint8_t>(nameLength);
  memcpy(u.userName, h.mUserName.data(), nameLength);
  u.appId = h.mAppId.load();
  u.asHost = c.mAsHost.load();
  u.asPort = c.mAsPort.load();
  // On the way out these two fields carry the query ids. In the server's reply the same fields
  // hold the session ids, which handleUserList stores.
  u.userId64 = c.mUserQueryId.load();
  u.channelId64 = c.mChannelQueryId.load();
  return u;
}

}  // namespace

// Lays out count, user record, key, key length and room name. The record starts at 4, the key at
// 80, its length follows it, and the name takes the last 64 bytes. With a 32-byte key the payload
// is 180 bytes: key at 80 to 111, length at 112, room name from 116. The key's length comes after
// the key, so each later offset depends on key.size().
std::vector<uint8_t> buildJoinPayload(ConnHandler& h, const ChannelConnInfo& c) {
  const std::string& key = h.mAppKey;
  std::vector<uint8_t> payload(key.size() + 148, 0);
  // One record follows: the same count-then-records form that handleUserList reads.
  writeLe32(payload.data(), 1);
  const UserUnit u = ownRecord(h, c, 1);  // a join always enters as audience; the wanted role follows
  memcpy(payload.data() + 4, &u, sizeof(u));
  memcpy(payload.data() + 80, key.data(), key.size());
  writeLe32(payload.data() + 80 + key.size(), static_cast<uint32_t>(key.size()));
  memcpy(payload.data() + 84 + key.size(), c.mRoomName, ChannelConnInfo::kRoomNameField);
  return payload;
}

// Prepares the channel's packet builder with user, listener and room before framing the payload,
// since the packet is made from that state. Returns what makeJoinPacket returned, so a caller can
// tell failure from the sign.
int buildJoinCommand(ConnHandler& h, ChannelConnInfo& c, std::vector<uint8_t>* out) {
  c.mPacketCmd.setUserId(h.mUid.load());
  c.mPacketCmd.setListener(&h);
  c.mPacketCmd.setRoomId(c.mRoomId.load());
  const std::vector<uint8_t> payload = buildJoinPayload(h, c);
  // Room for the payload plus the framing; the real length is known only after the packet is made,
  // and the buffer is trimmed to it below.
  out->assign(payload.size() + kTcpMinMessageSize, 0);
  const int n = c.mPacketCmd.makeJoinPacket(static_cast<uint32_t>(currentTimeMs()), payload.data(),
                                            static_cast<int>(payload.size()), out->data(), out->size());
  // A negative result leaves the buffer empty, so no half-built packet can be sent.
  out->resize(static_cast<size_t>(std::max(n, 0)));
  return n;
}

ChannelPtr JoinSequence::messageChannel(ConnHandler& h, uint32_t roomId) {
  // A message belongs to the channel whose connection carried it; the room id in its header must
  // agree with that channel's.
  if (current_) {
    if (current_->mRoomId.load() != roomId) {
      kiv_warning_ext("message for room id %u on the connection of room id %u dropped", roomId, current_->mRoomId.load());
      return nullptr;
    }
    return current_;
  }
  // Without a current connection the room id is all there is to go by. The result may be null, and
  // the control handlers then drop the message.
  return h.findChannelByRoomId(roomId);
}

// Decodes a count followed by packed user records and appends the accepted ones to list. A reply
// also updates this client's own role, mute state and session ids from its own record; an
// announcement leaves those alone. On a malformed payload it logs and returns with list and
// channel untouched.
void JoinSequence::handleUserList(ConnHandler& h, const ChannelPtr& c, uint8_t type, const uint8_t* payload,
                                  int length, bool isResponse, UserList* list) {
  const uint32_t count = length >= 4 ? readLe32(payload) : 0;
  // The product is taken in 64 bits so that a huge count cannot wrap round to a small size and
  // pass. A payload under 4 bytes gets count 0 and still fails, as 4 bytes are needed; exactly 4
  // bytes with count 0 is a valid empty list.
  if (length < 0 || static_cast<uint64_t>(length) < static_cast<uint64_t>(count) * kUserUnitSize + 4) {
    nlohmann::json info = {{"pt", type}, {"response", isResponse ? 1 : 0}, {"buf_len", length}, {"user_num", count}};
    const std::string text = info.dump();
    kiv_error_ext("invalid user list received: %s", text.c_str());
    kiv_upload_aliyun_exception("invalid user list received: %s", text.c_str());
    return;
  }
  const int64_t now = nowMs();
  const uint32_t own = c->mAckedUid.load();
  uint32_t refused = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto unit = std::make_shared<UserUnit>();
    // Copied out bytewise because the records in the payload need not be aligned for UserUnit.
    memcpy(unit.get(), payload + 4 + static_cast<size_t>(i) * kUserUnitSize, kUserUnitSize);
    if (isResponse && unit->userId == own) {
      if (unit->role == 0) c->stopRtmpPull();  // a talker takes its audio over UDP
      // The first own record only starts the clock, so a role change in that same record books 0
      // seconds.
      if (c->mRoleTimerMs == 0) c->mRoleTimerMs = now;
      if (c->mRole.load() != unit->role) {
        // The time since the last change goes to the role being left. An audience member since
        // 10000 ms who becomes a talker at 25000 ms adds 15 to mAudienceSeconds, and the clock
        // restarts at 25000.
        const uint32_t seconds = static_cast<uint32_t>((now - c->mRoleTimerMs) / 1000);
        if (c->mRole.load() == 1) {
          c->mAudienceSeconds += seconds;
        } else {
          c->mTalkerSeconds += seconds;
        }
        c->mRoleTimerMs = now;
      }
      // Set only after the time is booked, because the block above needs the old role.
      c->mRole = unit->role;
      c->mAckedAudioMute = unit->audioMuted != 0 ? 1 : 0;
      c->mChannelSessionId = unit->channelId64;
      c->mUserSessionId = unit->userId64;
      const uint8_t data[2] = {c->mRole.load(), c->mAckedAudioMute.load()};
      c->mStatisticsManager.postEventReport(statisticsIds(h, *c), 3, data, 2, &h);
      if (c->mRole.load() == 0) c->mWasTalker = true;
    }
    // The client itself and users already known skip the bound, so a full table still passes on
    // changes to users it holds.
    if (unit->userId != own && c->mRemoteUsers.count(unit->userId) == 0) {
      // The room may be larger than the client keeps: users beyond the bound are not taken.
      if (c->mRemoteUsers.size() >= kMaxRemoteUsers) {
        ++refused;
        continue;
      }
      c->mRemoteUsers.insert(unit->userId);
    }
    // Reached by known users too, so a repeated record is delivered again and the observer sees
    // updates as well as arrivals.
    list->push_back(std::move(unit));
  }
  if (refused > 0) {
    kiv_warning_ext("user table full (%zu users): %u users of room %s not taken", kMaxRemoteUsers, refused,
                    c->mRoomName);
  }
}

// Turns an accepted join or rejoin into a running session: adopt the id, open the UDP path,
// rebuild the user table, tell the observer, then start reporting and statistics. The order
// matters, since later steps use the ids and session values the earlier ones store.
void JoinSequence::onJoinAck(ConnHandler& h, const ChannelPtr& c, uint32_t userId, const uint8_t* payload, int length) {
  ConnObserver* o = h.observer();
  const std::string room = c->roomName();
  c->mPacketCmd.reset();
  // Each channel keeps the id the server gave it; the handler's id follows the master channel.
  c->mAckedUid = userId;
  c->mPacketCmd.setUserId(userId);
  if (c->isMaster()) {
    h.mUid = userId;
    setLastUserId(userId);
  }
  const int64_t now = nowMs();
  // Sent at once, with the new id already set, rather than waiting for the next heartbeat turn.
  c->mPacketCmd.sendUdpHeartbeat(static_cast<uint32_t>(currentTimeMs()), static_cast<uint32_t>(c->mUdpRoundTripMs.load()),
                                 c->mUdpToken.data(), c->mUdpTokenLength);
  c->mLastUdpHeartbeatSentMs = now;
  c->mUdpBytesSent = 0;
  c->mAudioBytesReceived = 0;
  c->mJoinAckMs = now;
  UserList list;
  c->mRemoteUsers.clear();  // the reply lists the whole room anew
  // Finds this client's own record by mAckedUid, so that id must be stored before this call.
  handleUserList(h, c, PT_JOIN, payload, length, true, &list);
  h.eventQueue().setGate(true);
  if (o) o->onUserList(room, list, static_cast<uint32_t>(now), true);
  if (!c->isMaster() && o) o->onChannelRelayStateChanged(2, 0);
  const StatisticsIds ids = statisticsIds(h, *c);
  c->mStatisticsManager.registerListener(c->mRoomId.load(), &h);
  c->mStatisticsManager.reportJoin(ids, 1, joinFacts(h, *c), &h);
  std::string domain;
  {
    const auto domains = h.serverDomains();
    std::lock_guard<std::recursive_mutex> lock(c->mMutex);
    // The index can be negative or past the end of the current list; the name then stays empty,
    // which affects only the log lines below.
    if (c->mDomainIndex >= 0 && static_cast<size_t>(c->mDomainIndex) < domains.size()) domain = domains[c->mDomainIndex];
  }
  // A rejoin keeps mJoinedMs and the route timer from the first join and measures its total from
  // mRejoinStartMs. The start times are zeroed only after the log lines have used them.
  if (c->mIsReconnect.load()) {
    c->mStatisticsManager.postEventReport(ids, 7, nullptr, 0, &h);
    kiv_info_ext_aliyun("rejoin %s sucess via %s cost %d ms, total: %d ms", c->mRoomName, domain.c_str(),
                        static_cast<int>(now - c->mHandshakeSentMs), static_cast<int>(now - c->mRejoinStartMs));
    c->mRejoinStartMs = 0;
    c->mRejoinReportCount = 0;
  } else {
    c->mJoinedMs = now;
    if (c->mRouteTimerMs == 0) c->mRouteTimerMs = now;
    c->mStatisticsManager.postEventReport(ids, 0, nullptr, 0, &h);
    kiv_info_ext_aliyun("join %s sucess via %s cost %d ms, total: %d ms", c->mRoomName, domain.c_str(),
                        static_cast<int>(now - c->mHandshakeSentMs), static_cast<int>(now - c->mJoinStartMs));
    c->mJoinStartMs = 0;
    c->mJoinReportCount = 0;
  }
  c->mJoinStage = 0;
  // The upload log is tied to the master channel. The handler's uid and the session ids it
  // receives were stored earlier in this method.
  if (c->isMaster()) {
    kiv_set_upload_log_listener(&h);
    kiv_start_upload_log(h.mAppId.load(), c->mRoomId.load(), h.mUid.load(), c->mChannelQueryId.load(),
                         c->mUserQueryId.load(), c->mChannelSessionId.load(), c->mUserSessionId.load());
    kiv_create_aliyun_log(h.mLogEndpoint.c_str(), h.mLogProject.c_str(), h.mLogStore.c_str(), h.mLogAccessId.c_str(),
                          h.mLogAccessKey.c_str(), h.mAppKey.c_str());
    kiv_init_aliyun_log_param(c->mRoomName, c->mRoomId.load(), h.mUid.load(), c->mChannelQueryId.load(),
                              c->mUserQueryId.load(), c->mChannelSessionId.load(), c->mUserSessionId.load());
  }
  c->mNetStatReporter.restart(monotonicTimeMs());
  c->mClientStat.init(c->mRoomId.load(), &h, 2000);
  c->mClientStat.setSampleRate(h.mSampleRate);
  c->mClientStat.start();
  // Cleared only now, because the branch above uses it to tell a rejoin from a first join.
  c->mIsReconnect = false;
  // A successful join puts the delay back to 100 ms for the next loss of connection.
  c->mReconnectDelayMs = 100;
}

// Handles the server's answers to this client's own commands. The acknowledged state
// (mAckedAudioMute, mAckedVideoOn and the like) changes only when a reply arrives, not when the
// command is sent.
void JoinSequence::onControlResponse(ConnHandler& h, uint8_t type, uint16_t, uint32_t sendTime, uint32_t roomId,
                                     uint32_t status, uint32_t userId, const uint8_t* payload, int length,
                                     int transport) {
  ChannelPtr c = messageChannel(h, roomId);
  if (!c) return;
  ConnObserver* o = h.observer();
  const int64_t now = nowMs();
  const std::string room = c->roomName();
  // A command the server refused was not carried out: it stays unacknowledged and is resent.
  if (status != 0 && type != PT_HEARTBEAT && type != PT_CERTIFICATE) {
    if (type == PT_JOIN) {
      kiv_error_ext_aliyun("join refused by server, status: %u for room: %s", status, c->mRoomName);
      // The server closes the connection after refusing; the close reports the failure.
      c->mStatus = kStatusRejected;
      h.socketService().close(c->mServerTcpIndex);
    } else {
      kiv_warning_ext("command %d refused with status %u for room: %s", type, status, c->mRoomName);
    }
    return;
  }
  switch (type) {
    case PT_JOIN:
      onJoinAck(h, c, userId, payload, length);
      break;
    case PT_HEARTBEAT:
      if (transport == kTransportUdp) {
        if (status == 0) {
          // Unsigned 32-bit subtraction stays right when the clock wraps: sent at 4294967290 and
          // received at 10 gives 16 ms.
          c->mUdpRoundTripMs = static_cast<int32_t>(static_cast<uint32_t>(currentTimeMs()) - sendTime);
          // The value read below occupies bytes 8 to 11, so 12 bytes are the minimum. A shorter
          // reply leaves before the reply time is stamped and so does not count as an answer.
          if (length <= 11) {
            kiv_error_ext("invalid udp heartbeat received, len: %d", length);
            return;
          }
          c->mServerHeartbeatValue = readLe32(payload + 8);
        }
        // Stamped for a nonzero status as well: such a reply still shows that the UDP path works.
        c->mLastUdpHeartbeatReplyMs = now;
        if (c->isMaster() && o) {
          o->onUserHeartbeat(room, status, static_cast<uint32_t>(now), 0, 0,
                             static_cast<uint32_t>(c->mUdpRoundTripMs.load()));
        }
      } else {
        c->mLastTcpHeartbeatReplyMs = now;
        if (length > 0) {
          // Parsed with exceptions off: bad text gives a value that is not an object and is
          // skipped, with the heartbeat already counted.
          auto json = nlohmann::json::parse(payload, payload + length, nullptr, false);
          if (json.is_object() && json.contains("authParam") && json["authParam"].is_string()) {
            c->mAuthParam = json["authParam"].get<std::string>();
            // The pull URL depends on the parameter, so it is set again whenever a heartbeat
            // brings one.
            c->mRtmpPuller.setUrl(c->mRtmpPullUrl, c->mAuthParam, static_cast<int32_t>(h.mUid.load()));
          }
        }
      }
      break;
    case PT_MUTE:
      kiv_info_ext("onResponse mute true");
      c->mAckedAudioMute = 1;
      break;
    case PT_UNMUTE:
      kiv_info_ext("onResponse mute false");
      c->mAckedAudioMute = 0;
      break;
    case PT_TALKER:
    case PT_AUDIENCE: {
      c->mPacketCmd.reset();
      UserList list;
      handleUserList(h, c, type, payload, length, true, &list);
      if (o) o->onSelfRoleChanged(room, list);
      break;
    }
    case PT_VIDEO_CMD:
      // The bytes carry no terminator, so the string is built from the length. User id 0 stands
      // for this client, whose command is being answered.
      if (length > 0) handleVideoCmd(h, c, std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(length)), 0, true);
      break;
    case PT_CERTIFICATE:
      // Here status holds a user id and not a result code. It is compared with both the id the
      // server acknowledged and the handler's id, which follows the master channel and can differ
      // on other channels.
      if (status == c->mAckedUid.load() || status == h.mUid.load()) c->mStatus = kStatusRejected;
      break;
    case PT_STREAM_SWITCH:
      h.onStreamSwitchResponse(c, payload, length);
      break;
    default:
      break;
  }
}

// Handles messages the server sends unasked: other users' arrivals, departures, mutes, roles and
// heartbeats, and a kick. User lists are decoded as announcements, so this client's own role and
// mute state stay as last acknowledged.
void JoinSequence::onControlRequest(ConnHandler& h, uint8_t type, uint16_t sequence, uint32_t userId, uint32_t roomId,
                                    const uint8_t* payload, int length, int) {
  ChannelPtr c = messageChannel(h, roomId);
  if (!c) return;
  ConnObserver* o = h.observer();
  const int64_t now = nowMs();
  const std::string room = c->roomName();
  switch (type) {
    case PT_JOIN: {
      UserList list;
      handleUserList(h, c, type, payload, length, false, &list);
      if (o) o->onUserList(room, list, static_cast<uint32_t>(now), false);
      break;
    }
    case PT_LEAVE:
      // The user's mute choices end with the user: the heartbeat carries only users still around.
      h.mAudioMuteMap.erase(userId);
      h.mVideoMuteMap.erase(userId);
      // Frees a place in the bounded user table, so a later arrival can be taken.
      c->mRemoteUsers.erase(userId);
      if (userId != 0 && o) o->onUserLeft(room, userId);
      break;
    case PT_MUTE:
    case PT_UNMUTE:
      if (o) o->onUserAudioMute(room, userId, type == PT_MUTE);
      break;
    case PT_TALKER:
    case PT_AUDIENCE: {
      UserList list;
      handleUserList(h, c, type, payload, length, false, &list);
      if (o) o->onSelfRoleChanged(room, list);
      break;
    }
    case PT_KICK:
      // Only a kick with user id 0 is acted on. The status is set before the event is posted, so
      // whoever handles the event finds it in place.
      if (userId == 0) {
        kiv_info_ext("receive kick from server");
        c->mStatus = kStatusKicked;
        h.postEvent(join_detail::channelEvent(*c, EVENT_KICKED, 0), kEventKindNormal);
      }
      break;
    case PT_NET_STAT:
      // The last field read covers bytes 72 to 75, hence at least 76 bytes.
      if (length > 75 && userId != 0 && c->isMaster() && o) {
        o->onNetStat(room, userId, static_cast<uint32_t>(now), static_cast<int>(readLe32(payload)),
                     static_cast<int>(readLe32(payload + 4)), static_cast<int>(readLe32(payload + 60)),
                     static_cast<int>(readLe32(payload + 64)), static_cast<int>(readLe32(payload + 68)),
                     static_cast<int>(readLe32(payload + 72)));
      }
      break;
    case PT_HEARTBEAT:
      // Three 32-bit values are read from the first 12 bytes: first sequence, last sequence and
      // round trip.
      if (length < 13) {
        kiv_error_ext("invalid heartbeat request, len: %d", length);
        break;
      }
      if (userId != 0) {
        // User id in the high half, sequence in the low: user 7 with sequence 5 gives 7 x
        // 4294967296 + 5 = 30064771077. Two users with the same sequence therefore never share a
        // key.
        const uint64_t key = (static_cast<uint64_t>(userId) << 32) | sequence;
        c->recordHeartbeat(key, now);
        if (c->isMaster() && o) {
          o->onUserHeartbeat(room, userId, static_cast<uint32_t>(now), readLe32(payload), readLe32(payload + 4),
                             readLe32(payload + 8));
        }
      }
      break;
    case PT_VIDEO_CMD:
      if (length > 0) handleVideoCmd(h, c, std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(length)), userId, false);
      break;
    default:
      break;
  }
}

// Reads a JSON command and passes it to the observer, for replies and announcements alike. Only a
// reply updates the acknowledged video state. A type not listed is logged and otherwise ignored.
void JoinSequence::handleVideoCmd(ConnHandler& h, const ChannelPtr& c, const std::string& text, uint32_t userId,
                                  bool isResponse) {
  ConnObserver* o = h.observer();
  const std::string room = c->roomName();
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) {
    kiv_error_ext(isResponse ? "%s receive response video cmd failed from user: %u"
                             : "%s receive request video cmd failed from user: %u",
                  c->mRoomName, userId);
    return;
  }
  const std::string type = json["type"].get<std::string>();
  if (isResponse) {
    kiv_info_ext("%s receive response video cmd type: %s", c->mRoomName, type.c_str());
  } else {
    kiv_info_ext("%s receive request video cmd type: %s from user: %u", c->mRoomName, type.c_str(), userId);
  }
  // Gives nothing for a missing key or a value that is not an integer, so each command decides
  // whether it can go on without it.
  auto intOf = [&](const char* key) -> std::optional<int> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    // Clamped before narrowing: 3000000000 becomes 2147483647 instead of turning negative.
    return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), INT32_MIN, INT32_MAX));
  };
  if (type == "on") {
    // The codec is required: without it neither the acknowledged state nor the observer is
    // touched.
    const auto codec = intOf("codec");
    if (!codec) {
      kiv_error_ext("%s user %u enable video with unknown codec", c->mRoomName, userId);
      return;
    }
    if (isResponse) c->mAckedVideoOn = 1;
    kiv_info_ext("%s user %u enable video with codec %d", c->mRoomName, userId, *codec);
    if (o) o->doEnableVideo(room, userId, true, *codec);
  } else if (type == "off") {
    if (isResponse) c->mAckedVideoOn = 0;
    if (o) o->doEnableVideo(room, userId, false, 1);
  } else if (type == "mute") {
    // A missing or non-integer state counts as 0, which is unmute.
    const int state = intOf("state").value_or(0);
    if (isResponse) c->mAckedVideoMute = state != 0 ? 1 : 0;
    if (o) o->doMuteVideo(room, userId, state != 0, false);
  } else if (type == "local_on") {
    if (isResponse) c->mAckedLocalVideo = 1;
    if (o) o->doEnableLocalVideo(room, userId, true);
  } else if (type == "local_off") {
    if (isResponse) c->mAckedLocalVideo = 0;
    // Taken only as an announcement, and only with both sizes present; half a size is dropped
    // silently.
    if (o) o->doEnableLocalVideo(room, userId, false);
  } else if (type == "encode_update" && !isResponse) {
    const auto w = intOf("width");
    const auto ht = intOf("height");
    if (w && ht) {
      kiv_info_ext("%s encode update for remote views. width: %d, height: %d", c->mRoomName, *w, *ht);
      if (o) o->onRemoteViewEncode(room, *w, *ht);
    }
  }
}

// ---- media and reports ---------------------------------------------------------------------------

void JoinSequence::onMedia(ConnHandler& h, uint8_t type, uint32_t userId, uint32_t roomId, const uint8_t* packet,
                           int length) {
  // Looked up by room id and not through current_, which belongs to the handling of control
  // messages while media comes from the networking thread.
  ChannelPtr c = h.findChannelByRoomId(roomId);
  ConnObserver* o = h.observer();
  if (!c || !o) return;
  const std::string room = c->roomName();
  switch (type) {
    case PT_AUDIO:
      c->mAudioBytesReceived += static_cast<uint32_t>(length);
      o->onAudioData(room, userId, roomId, packet, length);
      // exchange returns the old value, so the first-audio event goes out once even if two packets
      // arrive together.
      if (!c->mFirstAudioReported.exchange(true)) {
        // The first remote audio of the channel: the sender's id, then 28 zero bytes.
        uint8_t data[32] = {};
        writeLe32(data, userId);
        c->mStatisticsManager.postEventReport(statisticsIds(h, *c), 2, data, sizeof(data), &h);
      }
      c->mClientStat.onPacketReceived();
      break;
    case PT_AUDIO_FEC: o->onAudioFecData(room, userId, roomId, packet, length); break;
    case PT_VIDEO:
      if (h.mVideoEnabled.load() != 0) o->onVideoData(room, userId, roomId, packet, length);
      break;
    case PT_VIDEO_FEC: o->onVideoFecData(room, userId, roomId, packet, length); break;
    default: break;
  }
}

void JoinSequence::onServerReport(ConnHandler&, const ChannelPtr& channel, const uint8_t* report, int length) {
  channel->mClientStat.onServerReport(report, length);
}

// Undoes the listener registration and the statistics start of onJoinAck. The listener is removed
// by room id, so mRoomId must still be the one it was registered under.
void JoinSequence::onServerTcpClosed(ConnHandler&, const ChannelPtr& channel) {
  channel->mStatisticsManager.unregisterListener(channel->mRoomId.load());
  channel->mClientStat.stop();
}

// Hands one quality record to the channel's reporter with two ways out: a message to the server
// over TCP for any channel, and an observer call for the master only.
void JoinSequence::onNetStat(ConnHandler& h, const ChannelPtr& channel, uint32_t, int txLevel, int rxLevel,
                             const NetQualityRecord& record) {
  ChannelPtr c = channel;
  ConnObserver* o = h.observer();
  // Holds the channel by shared pointer, so it lives as long as the callback does.
  NetStatReporter::MessageSink sink = [c](const uint8_t* bytes, int length) {
    c->mPacketCmd.sendCommand(PT_NET_STAT, static_cast<uint32_t>(currentTimeMs()), bytes, length, kTransportTcp, nullptr);
  };
  // Stays empty on other channels, so the observer gets only the master's figures for this client.
  NetStatReporter::MasterCallback master;
  if (c->isMaster() && o) {
    const std::string room = c->roomName();
    master = [o, room](const NetStatResult& r) {
      o->onNetStat(room, 0, static_cast<uint32_t>(r.timeMs), r.txLevel, r.rxLevel, r.upLoss, r.downLoss, r.rtt, r.jitter);
    };
  }
  // The two byte counters go in by address, so the reporter works on the live values and not on
  // copies.
  c->mNetStatReporter.report(statisticsIds(h, *c), txLevel, rxLevel, record, {&c->mUdpBytesSent, &c->mAudioBytesReceived},
                             sink, master, monotonicTimeMs(), currentTimeMs());
}

// Files the result of probing one server address under this channel's statistics ids.
void JoinSequence::onServerProbeStat(ConnHandler& h, const ChannelPtr& channel, uint32_t address, uint16_t port,
                                     const NetQualityRecord& record) {
  reportServerProbe(&channel->mStatisticsManager, statisticsIds(h, *channel), address, port, record, currentTimeMs());
}

}  // namespace Kiv
