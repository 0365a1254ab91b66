// Sending the center query and acting on the center server's reply.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#if defined(__ANDROID__)
#include <dlfcn.h>
#endif

#include "ChannelEngine/audio_config.h"
#include "connection/center_query.h"
#include "connection/join_sequence.h"
#include "connection/join_sequence_internal.h"
#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/upload_log.h"

namespace Kiv {

using join_detail::nowMs;

namespace {

// The application key is a credential: logs show only its first characters.
std::string maskedKey(const std::string& key) { return key.substr(0, std::min<size_t>(3, key.size())) + "***"; }

// Runs at most once per channel: the flag is set before the work, so a failed dlopen is not tried
// again.
void relaxFdsan(ChannelConnInfo& c) {
  if (c.mFdsanRelaxed) return;
  c.mFdsanRelaxed = true;
#if defined(__ANDROID__)
  void* libc = dlopen("libc.so", RTLD_LAZY);
  if (libc == nullptr) {
    kiv_error_ext_aliyun("open libc failed");
    return;
  }
  using GetLevel = int (*)();
  using SetLevel = int (*)(int);
  // The functions are looked up at run time because older Android systems lack them; a direct call
  // would keep the library from loading there. Level 0 means fdsan is disabled.
  auto get = reinterpret_cast<GetLevel>(dlsym(libc, "android_fdsan_get_error_level"));
  auto set = reinterpret_cast<SetLevel>(dlsym(libc, "android_fdsan_set_error_level"));
  if (get != nullptr && set != nullptr) {
    const int level = get();
    if (level != 0) {
      kiv_info_ext_aliyun("san level: %d", level);
      set(0);
    }
  }
  dlclose(libc);
#endif
  // Other systems have no fdsan: nothing to relax.
}

}  // namespace

// Sends one query built from the current handler and channel fields, so a changed application key
// or token is picked up by the next call. The send time is stored before anything is written.
void JoinSequence::sendQuery(ConnHandler& h, const ChannelPtr& c, bool overTcp) {
  QueryFields fields{h.mAppKey, h.mUid.load(), c->roomName(), c->mToken, c->mZone};
  const std::vector<uint8_t> query = protectQuery(buildQueryJson(fields));
  c->mQuerySentMs = nowMs();
  if (overTcp) {
    const std::vector<uint8_t> frame = queryTcpFrame(query);
    h.writeTcp(c->queryTcp(), frame.data(), static_cast<int>(frame.size()), nullptr);
  } else if (TransportPtr udp = c->queryUdp()) {
    // UDP may drop a datagram, so three copies go out. They carry no length prefix, since a
    // datagram keeps its own bounds. Without a UDP transport nothing is sent.
    for (int i = 0; i < 3; ++i) h.socketService().sendTo(udp, query.data(), query.size());
  }
}

// Handles one reply in a fixed order. A redirect is dealt with first and returns before any
// setting is read. Then the server address is checked, the configuration is applied whether or not
// the reply was accepted, and last the channel goes on to the media server, stops on code -8, or
// tries the next center server. Settings that belong to the whole handler are mostly taken from
// the master channel's reply only.
void JoinSequence::applyReply(ConnHandler& h, const ChannelPtr& c, const uint8_t* body, size_t length) {
  ConnObserver* o = h.observer();
  const std::string room = c->roomName();
  const bool master = c->isMaster();
  const std::string text = decodeReply(body, length);
  std::optional<nlohmann::json> parsed = parseServerJson(text);
  // Unreadable text becomes an empty object, so the code reads as 0. Such a reply still fails
  // acceptance because "message" is missing, and ends at the next-server step with default
  // settings applied.
  nlohmann::json reply = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  const int64_t code = replyInt(reply, "code").value_or(0);

  if (code == 302) {
    auto list = reply.find("cs_list");
    if (list != reply.end() && list->is_array()) {
      // The lock covers the address list only and is released at the end of this block, before
      // connectNextServer is called.
      std::lock_guard<std::recursive_mutex> lock(c->mMutex);
      for (const nlohmann::json& entry : *list) {
        const auto host = replyString(entry, "host");
        const auto tcp = replyInt(entry, "tcp_port");
        const auto udp = replyInt(entry, "udp_port");
        // These ports are used as given, without the +1 and +10 offsets of the media server, so
        // the plain range 1 to 65535 is enough.
        if (!host || !tcp || !udp || *tcp <= 0 || *tcp > 65535 || *udp <= 0 || *udp > 65535) continue;
        // 253 characters is the longest host name DNS allows in text form.
        if (host->empty() || host->size() > 253) continue;
        // The list is bounded: a reply cannot grow it without end.
        if (c->mCenterAddrs.size() >= kMaxRedirectTargets) break;
        const CenterAddr addr{*host, static_cast<uint32_t>(*tcp), static_cast<uint32_t>(*udp)};
        // An entry is a duplicate only if the host and both ports match; the same host with
        // another port is a new target.
        bool known = false;
        for (const CenterAddr& a : c->mCenterAddrs) {
          known = known || (a.host == addr.host && a.tcpPort == addr.tcpPort && a.udpPort == addr.udpPort);
        }
        if (known) continue;
        // New entries go in right after the current index, or at the front when the index is -1.
        // The position stays the same during the loop, so later entries land before earlier ones:
        // with A, B and index 0, adding X then Y gives A, Y, X, B.
        const size_t at = std::min(c->mCenterAddrs.size(), static_cast<size_t>(std::max(c->mAddrIndex + 1, 0)));
        c->mCenterAddrs.insert(c->mCenterAddrs.begin() + static_cast<std::ptrdiff_t>(at), addr);
      }
    }
    kiv_info_ext("redirect center request for room: %s", c->mRoomName);
    h.connectNextServer(c);
    return;
  }

  // Acceptance: code 0 with "message", "host", "port" and "roomId", each usable.
  bool accepted = code == 0;
  // Each step runs only if the previous one passed, and stores its value at once. A later failure
  // does not restore the values stored before it.
  if (accepted) accepted = replyString(reply, "message").has_value();
  if (accepted) {
    const auto host = replyString(reply, "host");
    accepted = host.has_value() && !host->empty() && host->size() <= 253;
    if (accepted) c->mServerHost = *host;
  }
  if (accepted) {
    const auto port = replyInt(reply, "port");
    // This check is what lets the +1 and +10 below stay within 16 bits.
    accepted = port.has_value() && validServerPort(*port);
    if (accepted) c->mServerPort = static_cast<int32_t>(*port);
  }
  if (accepted) {
    const auto roomId = replyInt(reply, "roomId");
    accepted = roomId.has_value() && *roomId >= 0 && *roomId <= static_cast<int64_t>(UINT32_MAX);
    if (accepted) c->mRoomId = static_cast<uint32_t>(*roomId);
  }

  // Configuration members, accepted or not.
  if (auto key = replyString(reply, "tokenAppKey")) {
    // sendQuery puts mAppKey into the query, so an accepted key is used for all following queries
    // until it is replaced.
    if (key->size() <= kMaxAppKeyLength) {
      h.mAppKey = *key;
      kiv_info_ext("set appkey to %s", maskedKey(*key).c_str());
    } else {
      kiv_error_ext("ignore tokenAppKey of %d bytes", static_cast<int>(key->size()));
    }
  }
  if (master) {
    // The two arrays are matched by index and must keep the same order. The loop stops at the
    // first missing member: those before it are already stored, and the rest keep their values.
    const char* keys[] = {"logEndPoint", "logProject", "logStore", "logAccessId", "logAccessKey"};
    std::string* fields[] = {&h.mLogEndpoint, &h.mLogProject, &h.mLogStore, &h.mLogAccessId, &h.mLogAccessKey};
    for (int i = 0; i < 5; ++i) {
      auto v = replyString(reply, keys[i]);
      if (!v) {
        kiv_info_ext("use default log config");
        break;
      }
      *fields[i] = *v;
    }
    auto routers = reply.find("edgeRouters");
    if (routers != reply.end() && routers->is_array()) {
      std::vector<ClientStat::EdgeRouter> list;
      // Old probe targets are dropped only when the reply brings a router array; otherwise they
      // stay valid.
      c->clearProbeTargets();
      for (const nlohmann::json& r : *routers) {
        if (list.size() >= kMaxEdgeRouters) break;
        const auto host = replyString(r, "host");
        const auto port = replyInt(r, "port");
        uint32_t address = 0;
        // Only numeric IPv4 hosts pass, since UDP sources are later compared by address and a host
        // name has none here.
        if (!host || !port || !validServerPort(*port) || !parseIpv4(*host, &address)) continue;
        list.push_back(ClientStat::EdgeRouter{*host, static_cast<int>(*port)});
        // Probe answers come from the router's UDP port, base + 10, so a router on 5000 is
        // accepted as source port 5010. Without this entry acceptsUdpSource would turn its packets
        // away.
        c->addProbeTarget(address, static_cast<uint16_t>(*port + 10));
      }
      c->mClientStat.applyEdgeRouters(list);
    }
  }
  h.mAppId = static_cast<uint32_t>(std::clamp<int64_t>(replyInt(reply, "appId").value_or(0), 0, UINT32_MAX));
  {
    uint32_t as = 0;
    const auto asHost = replyString(reply, "asHost");
    // Kept in network byte order; 0 stands for a missing host or one that is not numeric IPv4.
    c->mAsHost = asHost && parseIpv4(*asHost, &as) ? htonl(as) : 0;
    const int64_t asPort = replyInt(reply, "asPort").value_or(0);
    c->mAsPort = htons(static_cast<uint16_t>(asPort & 0xFFFF));
  }
  c->mChannelQueryId = decimalId(reply, "channelQueryIdStr");
  c->mUserQueryId = decimalId(reply, "userQueryIdStr");
  if (master && o) {
    auto audio = reply.find("audio_configs");
    if (audio != reply.end() && audio->is_object()) o->onAudioConf(room, *audio);
  }
  if (auto ip = replyString(reply, "clientIp")) {
    h.mClientIp = *ip;
    kiv_info_ext("client ip is %s", ip->c_str());
  }
  auto quality = reply.find("quality_configs");
  if (quality != reply.end() && quality->is_object()) {
    const char* names[] = {"loss", "rtt", "jitter", "vgood", "good", "poor", "bad"};
    float v[7];
    bool all = true;
    // The loop ends at the first missing or non-numeric member, and the override is made only with
    // all seven values, so no unset element of v is read.
    for (int i = 0; i < 7 && all; ++i) {
      auto it = quality->find(names[i]);
      all = it != quality->end() && it->is_number();
      if (all) v[i] = it->get<float>();
    }
    if (all) c->mClientStat.overrideQualityParam(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  }
  if (master) {
    // Without "log_configs" the defaults of LogConfig are applied, with both log outputs on, so
    // each master reply sets the logging anew.
    const LogConfig log = readLogConfig(reply);
    if (log.present) {
      kiv_info_ext("the log config: %d, %d, %d, %d", log.kiv ? 1 : 0, log.aliyun ? 1 : 0, log.level,
                   log.exception ? 1 : 0);
    }
    kiv_configure_kiv_log(log.kiv);
    kiv_configure_aliyun_log(log.aliyun, log.level, log.exception);
    SetLogUploadType(log.uploadType);
    const int64_t avSync = replyInt(reply, "disable_av_sync").value_or(0);
    h.mDisableAvSync = avSync != 0 ? 1 : 0;
    if (reply.contains("disable_av_sync")) kiv_info_ext("disable av sync: %d", h.mDisableAvSync.load());
    // Absent means 1, so pacing is off unless the server sends 0. The flag for av sync above has
    // the opposite default. Any non-zero value is stored as 1.
    const int64_t pacing = replyInt(reply, "disable_pacing").value_or(1);
    h.mDisablePacing = pacing != 0 ? 1 : 0;
    if (reply.contains("disable_pacing")) kiv_info_ext("disable pacing: %d", h.mDisablePacing.load());
  }
  if (auto url = replyString(reply, "rtmpPullUrl")) {
    c->mRtmpPullUrl = *url;
    // Only the part after the last slash is logged; a URL without a slash is logged whole.
    const size_t slash = url->rfind('/');
    kiv_info_ext("room %s stream 1: %s", c->mRoomName, slash == std::string::npos ? url->c_str() : url->c_str() + slash + 1);
    if (auto auth = replyString(reply, "authParam")) {
      c->mAuthParam = *auth;
    } else {
      kiv_error_ext("room stream 2 not got");
    }
    c->mRtmpPuller.setUrl(c->mRtmpPullUrl, c->mAuthParam, static_cast<int32_t>(h.mUid.load()));
  }
  if (auto mode = replyString(reply, "audienceMode")) {
    // Any other text leaves the stream type as it was.
    if (*mode == "udp") c->mDefaultStreamType = 0;
    if (*mode == "rtmp") c->mDefaultStreamType = 1;
    kiv_info_ext("room %s default stream type: %d", c->mRoomName, c->mDefaultStreamType.load());
  }
  if (auto v = replyInt(reply, "switchUdp")) {
    h.mRtmpPoorDelayMs = static_cast<int32_t>(std::clamp<int64_t>(*v, 0, 600000));
    kiv_info_ext("switch udp delay: %d", h.mRtmpPoorDelayMs.load());
  }
  // Back-off values: bounded so that a retry is never a tight loop and never a long stall.
  c->mMaxReconnectDelayMs = boundedUnsigned(reply, "maxReconnectDelay", 700, kMinReconnectDelayMs, kMaxReconnectDelayMs);
  if (reply.contains("maxReconnectDelay")) kiv_info_ext("reconnect max delay: %d", static_cast<int>(c->mMaxReconnectDelayMs));
  c->mReconnectBackoffMs = boundedUnsigned(reply, "reconnectBackoff", 100, 0, kMaxReconnectDelayMs);
  if (reply.contains("reconnectBackoff")) kiv_info_ext("reconnect back off: %d", static_cast<int>(c->mReconnectBackoffMs));
  // The running delay may come from an earlier, higher limit, so it is lowered to the new one:
  // 3000 with a limit of 700 becomes 700. The limit must be set before this line.
  c->mReconnectDelayMs = std::min(c->mReconnectDelayMs, c->mMaxReconnectDelayMs);
  if (auto v = replyBool(reply, "rejectFixOn")) {
    h.mRejectFixOn = *v;
    kiv_info_ext("rejectFixOn: %d", *v ? 1 : 0);
  }
  if (auto v = replyBool(reply, "heartBeatReconnectFixOn")) {
    h.mHeartBeatReconnectFixOn = *v;
    kiv_info_ext("heartBeatReconnectFixOn: %d", *v ? 1 : 0);
  }
  if (auto v = replyInt(reply, "ios_interrupt_check")) kiv_info_ext("ios_interrupt_check: %d", static_cast<int>(*v));
  // From here on most values return to their default when the reply leaves them out, unlike the
  // settings above that are changed only when present.
  c->mForceUdpPull = boundedUnsigned(reply, "force_udp_pull", 0, 0, UINT32_MAX);
  if (reply.contains("force_udp_pull")) kiv_info_ext("force client pull from udp: %u", c->mForceUdpPull);
  const uint32_t rtmpTimeout = boundedUnsigned(reply, "rtmp_timeout", 500, 0, 60000);
  if (reply.contains("rtmp_timeout")) kiv_info_ext("rtmp connect timeout: %u", rtmpTimeout);
  const uint32_t rtmpPullTimeout = boundedUnsigned(reply, "rtmp_pull_timeout", 5000, 0, 600000);
  if (reply.contains("rtmp_pull_timeout")) kiv_info_ext("rtmp pull timeout: %u", rtmpPullTimeout);
  setRtmpTimeouts(rtmpTimeout, rtmpPullTimeout);
  c->mUdpCheckTimeMs = boundedUnsigned(reply, "udp_check_time", 10000, kMinUdpCheckTimeMs, kMaxUdpCheckTimeMs);
  if (reply.contains("udp_check_time")) kiv_info_ext("udp check time: %ums", c->mUdpCheckTimeMs);
  c->mAsReconnectDelayMs =
      boundedUnsigned(reply, "as_reconnect_delay", 5000, kMinAsReconnectDelayMs, kMaxAsReconnectDelayMs);
  if (reply.contains("as_reconnect_delay")) kiv_info_ext("as reconnect delay: %ums", c->mAsReconnectDelayMs);
  c->mUdpSendBufSize = boundedUnsigned(reply, "udp_sendbuf_size", 2097152, 0, kMaxUdpSendBuf);
  if (reply.contains("udp_sendbuf_size")) kiv_info_ext("udp socket sendbuf size: %u", c->mUdpSendBufSize);
  const uint32_t closeFdsan = boundedUnsigned(reply, "close_fdsan", 0, 0, UINT32_MAX);
  if (reply.contains("close_fdsan")) kiv_info_ext("close san: %u", closeFdsan);
  // Zero, which is also the result for an absent or negative value, relaxes fdsan; any other
  // number leaves it alone.
  if (closeFdsan == 0) relaxFdsan(*c);
  if (master) {
    // Must be stored before the acceptance step below, which reads it to decide whether pending
    // mutes are replayed.
    h.mMuteAllType = boundedUnsigned(reply, "mute_all_type", 0, 0, UINT32_MAX);
    if (reply.contains("mute_all_type")) kiv_info_ext("mute all type: %u", h.mMuteAllType.load());
    h.mVideoQosReport = static_cast<int32_t>(std::clamp<int64_t>(replyInt(reply, "video_qos_report").value_or(1), INT32_MIN, INT32_MAX));
    if (reply.contains("video_qos_report")) kiv_info_ext("video qos report: %d", h.mVideoQosReport);
  }

  if (accepted) {
    // The stage never moves backwards: a channel already past 4 keeps its stage.
    c->mJoinStage = std::max(c->mJoinStage, 4);
    c->mStatus = kStatusConnectingServer;
    // With type 0 the pending mutes stay queued. Otherwise they are copied into plain records, the
    // differing results are reported, and the queue is emptied even if there is no observer.
    if (h.mMuteAllType.load() != 0) {
      std::vector<MuteRecord> pending;
      for (const PendingMute& m : h.mPendingMutes) pending.push_back(MuteRecord{m.userId, m.mute});
      for (const MuteReport& r : replayPendingMutes(pending)) {
        if (o) o->onMuteResult("", r.userId, r.mute);
      }
      h.mPendingMutes.clear();
    }
    // Pacing values outside what the encoder can do fall back to the defaults.
    const int64_t interval = replyInt(reply, "packet_interval").value_or(20);
    // Out-of-range values are replaced, not clamped: 130 gives 20, not 120.
    h.mPacketIntervalMs = interval >= 10 && interval <= 120 ? static_cast<int32_t>(interval) : 20;
    const int64_t loss = replyInt(reply, "packet_loss_perc").value_or(20);
    h.mPacketLossPerc = loss >= 0 && loss <= 100 ? static_cast<int32_t>(loss) : 20;
    // Needed for the log line only; the connection below uses the host text, so a host name works
    // as well.
    uint32_t hostValue = 0;
    parseIpv4(c->mServerHost, &hostValue);
    kiv_info_ext("info: %d, %d, %u, %d for room: %s", rand() % 10000, rand() % 10000, htonl(hostValue), c->mServerPort,
                 c->mRoomName);
    SocketService& s = h.socketService();
    // The open calls carry no address, so both endpoints are set first. A base port of 5000 gives
    // TCP 5001 and UDP 5010.
    s.setRemoteEndpoint(c->mServerTcpIndex, c->mServerHost, static_cast<uint16_t>(c->mServerPort + 1));
    s.setRemoteEndpoint(c->mServerUdpIndex, c->mServerHost, static_cast<uint16_t>(c->mServerPort + 10));
    s.setTcpKeepAlive(4, 4, 2);
    s.open(c->mServerTcpIndex, ChannelKind::kTcpClient);
    s.open(c->mServerUdpIndex, ChannelKind::kUdpClient);
    c->mServerConnectStartMs = nowMs();
    // The query is answered, so its UDP channel and the stored center addresses are no longer
    // needed.
    s.close(c->mQueryUdpIndex);
    c->mCurrentCenterAddr.clear();
    c->mQueryTransportAddrs.clear();
    return;
  }
  // Code -8 ends the search: the channel goes idle and no further center server is tried. Only the
  // master channel tells the observer.
  if (code == -8) {
    if (master && o) {
      o->onError(room, 7, "client baned by server");
      o->onConnLost();
    }
    c->mStatus = kStatusIdle;
    return;
  }
  // Reached by every other code, and by code 0 with an unusable host, port, room id or message.
  // The observer gets a warning rather than an error because the search goes on.
  kiv_upload_aliyun_exception("find center server unavailable for room: %s", c->mRoomName);
  if (master && o) o->onWarning(room, 1006, "find center server unavailable");
  h.connectNextServer(c);
}

}  // namespace Kiv
