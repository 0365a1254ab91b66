// The loopback media service: a center server and a media server speaking the media service
// protocol on one 127.0.0.x address, for tests and the demo.
//
// A test builds a MediaService with an address of its own (center ports are fixed, so parallel
// tests use distinct 127.0.0.x addresses), scripts its answers with a Scenario (C++ or JSON),
// starts it, lets clients connect, and reads back everything each client sent.
//
// Threads: the service runs one networking thread of its own; every public method may be called
// from any thread. The destructor stops the thread.
#ifndef KIV_PEERS_MEDIA_SERVICE_MEDIA_SERVICE_H_
#define KIV_PEERS_MEDIA_SERVICE_MEDIA_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_service/wire.h"

namespace kivpeer {

// ---- scripting ----------------------------------------------------------------------------------

struct RedirectTarget {
  std::string host;
  uint16_t tcp_port = 9018;
  uint16_t udp_port = 9019;
};

// What the center server does with a query.
enum class CenterAction {
  kAnswer,           // the configuration reply
  kRedirect,         // code 302 with `redirect` as "cs_list"
  kBan,              // code -8
  kUnusable,         // a reply without a usable code
  kClose,            // TCP: close without answering; UDP: no answer
  kSilence,          // no answer, connection left open
  kMalformedLength,  // TCP: a length field smaller than itself; UDP: the body cut by one byte
};

struct CenterBehaviour {
  CenterAction action = CenterAction::kAnswer;
  bool answer_tcp = true;  // which query transports get the behaviour; the other stays silent
  bool answer_udp = true;
  int delay_ms = 0;        // answers go out after this delay
  int times = -1;          // applies to this many queries per transport, then plain answers
  std::vector<RedirectTarget> redirect;
  // Members merged over the default reply (any key of the server configuration, and "host",
  // "port", "roomId", "appId", ... to override the defaults; null removes a member).
  nlohmann::json config = nlohmann::json::object();
};

// A fault applied when a client's message of `payload_type` arrives at the media server
// (payload type 110 stands for the handshake, 0 for every type).
enum class FaultAction {
  kDrop,             // no answer to this message (and it is not acted on)
  kDelay,            // the answer goes out after delay_ms
  kClose,            // the TCP connection is closed on receipt
  kSilence,          // from now on nothing more is sent to this client, over TCP or UDP
  kMalformedLength,  // the answer is sent with a length that does not match its content
  kReject,           // handshake only: the join is refused (certificate rejection, then close)
};

struct MediaRule {
  int payload_type = 0;
  bool udp = false;  // the rule matches messages over UDP (else TCP)
  FaultAction action = FaultAction::kDrop;
  int delay_ms = 0;
  int count = -1;  // how many matching messages it applies to; -1: all
};

// Random loss of audio datagrams (and their FEC): `percent` of them on average, lost in runs of
// `burst` datagrams. The same seed gives the same losses.
struct LossModel {
  double percent = 0;
  int burst = 1;
  uint32_t seed = 1;
};

struct Scenario {
  std::string media_host;    // empty: the service's own address
  uint16_t media_port = 9010;  // base port: TCP +1, UDP +10
  std::string app_key;       // when not empty, a handshake with another key is rejected
  uint32_t app_id = 1;
  CenterBehaviour center;
  std::vector<MediaRule> media_rules;
  // Payload of the TCP heartbeat replies; null sends them empty (e.g. {"authParam":"a=b"}).
  nlohmann::json heartbeat_reply;
  // Answer to stream-switch requests: "auto" gives what was asked ("rtmp" only when RTMP
  // publishing is configured, and never when "force" is set), "udp" or "rtmp" always that.
  std::string stream_mode = "auto";
  // RTMP publishing of each room's audio: the application URL, e.g. rtmp://127.0.0.1:1935/live.
  // The stream of a room is "room<room id>"; the center reply then names it in "rtmpPullUrl".
  std::string rtmp_base;
  // Where the rooms' audio is published when that is another server than the one the clients
  // are sent to (e.g. clients pulling from a hostile server); empty: rtmp_base.
  std::string rtmp_publish_base;
  std::string rtmp_auth_param = "kiv=1";
  // Holds each RTMP message back this long before publishing it: a lagging RTMP stream.
  int rtmp_delay_ms = 0;
  // Loss on the way in from each client (before the previous-packet copy can stand in) and on the
  // way out to each client.
  LossModel uplink_loss;
  LossModel downlink_loss;
  // Share (0..100) of the video and video repair packets forwarded to each client that are lost
  // on the way, drawn from a fixed pseudo-random sequence per receiving session.
  int video_loss_percent = 0;
  // RTP packets of this payload type (a sender's retransmissions) are not forwarded, so a lost
  // video packet can come back only through the repair packets; 0: all are forwarded.
  int video_drop_payload_type = 0;
};

// Reads a scenario from JSON (format in PROTOCOL_NOTES.md). Unknown keys are errors.
std::optional<Scenario> ParseScenario(const nlohmann::json& j, std::string* error);

// ---- read-back ----------------------------------------------------------------------------------

struct ReceivedMessage {
  Header header;
  bool udp = false;
  Bytes payload;
  nlohmann::json json;  // the payload parsed as JSON when it is JSON, else null
};

struct CenterQuery {
  bool udp = false;
  std::string peer;     // "host:port" of the client's socket
  std::string text;     // the decoded query text
  nlohmann::json json;  // parsed, null when it did not parse
  bool halves_match = false;
};

struct ClientSession {
  int id = 0;                  // order of handshakes on this service
  uint32_t uid = 0;            // assigned by the service
  uint32_t requested_uid = 0;  // the uid in the join record
  std::string room;
  uint32_t room_id = 0;
  std::string app_key;
  std::string user_name;
  UserUnit unit;               // the user's current record as the service holds it
  bool connected = false;      // the TCP connection is open and joined
  bool left = false;           // said goodbye with payload type 111
  bool rejected = false;       // the join was refused
  bool udp_bound = false;
  std::string udp_peer;
  std::string token_state = "none";  // "ok", "mismatch", "unverified" (key too long) or "none"
  std::string stream_mode = "udp";   // the mode last granted
  std::vector<ReceivedMessage> commands;  // every message after the handshake except media
  std::vector<nlohmann::json> heartbeats;  // TCP heartbeat JSONs
  std::vector<nlohmann::json> quit_messages;
  std::vector<nlohmann::json> stream_requests;
  std::vector<nlohmann::json> video_commands;
  std::vector<StatRecord> statistics;      // records of payload type 125 over TCP
  std::vector<ClientReport> reports;       // client reports of payload type 125 over UDP
  std::vector<UploadLogChunk> upload_logs;
  std::vector<Bytes> net_stats;            // payload type 120 records
  uint64_t udp_heartbeats = 0;
  uint64_t audio_in = 0, video_in = 0, audio_fec_in = 0, video_fec_in = 0;
  uint64_t audio_out = 0, video_out = 0, fec_out = 0;  // forwarded to this client
  uint64_t video_dropped = 0;  // video of the dropped payload type this client sent
  uint64_t audio_recovered = 0;  // packets forwarded from the previous-packet copy
  uint64_t audio_lost_in = 0;    // audio datagrams from this client dropped by the uplink loss
                                 // (not in audio_in: they never arrived)
  uint64_t audio_lost_out = 0;   // audio packets to this client dropped by the downlink loss
  std::vector<std::string> errors;  // malformed input seen from this client
};

struct ServiceStats {
  uint64_t center_queries = 0;
  uint64_t handshakes = 0;
  uint64_t rtmp_messages = 0;  // messages handed to RTMP publishers
  std::vector<std::string> errors;  // malformed input not tied to a session
};

// ---- the service ----------------------------------------------------------------------------------

class MediaService {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t center_tcp_port = 9018;
    uint16_t center_udp_port = 9019;
    Scenario scenario;
    // Called on the service thread for each notable event ("user 5 joined room r", ...).
    std::function<void(const std::string&)> on_event;
  };

  explicit MediaService(Options options);
  ~MediaService();
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  // Binds all sockets and starts the thread. False (with a reason) when a socket cannot bind.
  bool Start(std::string* error);
  void Stop();

  void SetScenario(const Scenario& scenario);
  Scenario GetScenario() const;

  // Read-back (copies).
  std::vector<CenterQuery> CenterQueries() const;
  std::vector<ClientSession> Sessions() const;
  std::optional<ClientSession> SessionOf(uint32_t uid) const;  // the latest session of a uid
  ServiceStats Stats() const;
  std::vector<UserUnit> RoomUsers(const std::string& room) const;

  // Waits until `predicate` holds (checked after every change) or the timeout passes.
  bool WaitFor(const std::function<bool(const MediaService&)>& predicate,
               std::chrono::milliseconds timeout) const;

  // Actions on a joined client (false when the uid has no connected session).
  bool Kick(uint32_t uid);                   // payload type 109 from the server itself
  bool RejectCertificate(uint32_t uid);      // payload type 121 naming the user, then close
  bool CloseConnection(uint32_t uid);        // drops the TCP connection
  bool SetSilent(uint32_t uid, bool silent);  // stop (or resume) sending anything to the client
  // A video command (payload type 108) to the client, as a response or as a request from `from`.
  bool SendVideoCommand(uint32_t uid, const nlohmann::json& command, bool response,
                        uint32_t from = 0);
  // Any message over the client's protected TCP connection or to its UDP endpoint.
  bool SendMessage(uint32_t uid, const Header& header, const Bytes& payload, bool udp);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivpeer

#endif  // KIV_PEERS_MEDIA_SERVICE_MEDIA_SERVICE_H_
