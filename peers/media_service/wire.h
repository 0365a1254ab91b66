// Wire formats of the media service protocol, seen from the service's side: decoding what a client
// sends and building what the service answers. Everything here is a pure function over bytes, so
// the service, its tests and its fuzz target share one implementation.
//
// Every decoder takes untrusted input: it checks each length before reading and reports failure
// with std::nullopt (or false) and a reason, never by reading out of bounds.
#ifndef KIV_PEERS_MEDIA_SERVICE_WIRE_H_
#define KIV_PEERS_MEDIA_SERVICE_WIRE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivpeer {

using Bytes = std::vector<uint8_t>;

// ---- little helpers ---------------------------------------------------------------------------

uint16_t ReadLe16(const uint8_t* p);
uint32_t ReadLe32(const uint8_t* p);
uint64_t ReadLe64(const uint8_t* p);
uint32_t ReadBe32(const uint8_t* p);
void WriteLe16(uint8_t* p, uint16_t v);
void WriteLe32(uint8_t* p, uint32_t v);
void WriteLe64(uint8_t* p, uint64_t v);
void WriteBe32(uint8_t* p, uint32_t v);
void AppendLe32(Bytes& out, uint32_t v);
void AppendBe32(Bytes& out, uint32_t v);

// ---- byte scrambler and AES-256-ECB -------------------------------------------------------------

void ScrambleBytes(uint8_t* data, size_t length, int row);
void UnscrambleBytes(uint8_t* data, size_t length, int row);

using AesKey = std::array<uint8_t, 32>;

// AES-256-ECB on `block_count` whole 16-byte blocks in place (OpenSSL EVP, no padding).
void AesEncryptBlocks(const AesKey& key, uint8_t* data, size_t block_count);
void AesDecryptBlocks(const AesKey& key, uint8_t* data, size_t block_count);

// The protection of handshake parts and TCP messages: whole blocks under AES-256-ECB, the tail
// (length mod 16) through the scrambler's row 1.
void Protect(const AesKey& key, uint8_t* data, size_t length);
void Unprotect(const AesKey& key, uint8_t* data, size_t length);

// The handshake key derived from the application key (which must not be empty).
AesKey DeriveHandshakeKey(std::string_view app_key);

// The session key the client installs from the raw 32 bytes of the handshake reply.
AesKey SessionKeyFromRaw(const AesKey& raw);

// The UDP token a client builds from its application key and session key. `verifiable` is false
// when the key does not fit in half the token: clients may fill such tokens as they like.
struct UdpToken {
  Bytes bytes;
  bool verifiable = true;
};
UdpToken BuildUdpToken(std::string_view app_key, const AesKey& session_key);

// ---- protocol header ------------------------------------------------------------------------

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kAudioHeaderSize = 16;
inline constexpr size_t kMaxTcpFrame = 1310700;

enum PayloadType : uint8_t {
  kPtAudio = 97,
  kPtVideo = 98,
  kPtVideoFec = 106,
  kPtAudioFec = 107,
  kPtVideoCmd = 108,
  kPtKick = 109,
  kPtJoin = 110,
  kPtLeave = 111,
  kPtHeartbeat = 113,
  kPtMute = 116,
  kPtUnmute = 117,
  kPtTalker = 118,
  kPtAudience = 119,
  kPtNetStat = 120,
  kPtCertificate = 121,
  kPtStatistics = 125,
  kPtStreamSwitch = 126,
  kPtUploadLog = 127,
};

struct Header {
  uint8_t flags = 0x40;
  bool response = false;
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t send_time = 0;
  uint32_t uid = 0;
  uint32_t room_id = 0;
  uint32_t status = 0;
};

// Needs at least 20 bytes (16 for audio, whose status word is then 0).
std::optional<Header> ParseHeader(const uint8_t* data, size_t length);
void WriteHeader(const Header& h, uint8_t* out);

// A message body (header + payload) as one UDP datagram.
Bytes BuildDatagram(const Header& h, const uint8_t* payload, size_t payload_length);
// A plain TCP frame: 32-bit big-endian length counting itself, header, payload.
Bytes BuildFrame(const Header& h, const uint8_t* payload, size_t payload_length);
inline Bytes BuildFrame(const Header& h, const Bytes& payload) {
  return BuildFrame(h, payload.data(), payload.size());
}
inline Bytes BuildDatagram(const Header& h, const Bytes& payload) {
  return BuildDatagram(h, payload.data(), payload.size());
}
// Protects (or unprotects) everything behind the 4-byte length of a TCP frame in place.
void ProtectFrame(const AesKey& session_key, Bytes& frame);
void UnprotectFrame(const AesKey& session_key, uint8_t* frame, size_t length);

// ---- user records ---------------------------------------------------------------------------

inline constexpr size_t kUserUnitSize = 76;

struct UserUnit {
  uint32_t uid = 0;
  uint8_t opus = 1;
  uint8_t muted = 0;
  uint8_t role = 0;  // 0 talker, 1 audience
  uint16_t sample_rate = 16000;
  uint32_t video_width = 0;
  uint32_t video_height = 0;
  uint32_t video_fps = 0;
  std::string name;  // at most 15 bytes on the wire
  uint32_t app_id = 0;
  uint32_t as_host = 0;  // network order as on the wire
  uint16_t as_port = 0;  // network order as on the wire
  uint64_t uid64 = 0;
  uint64_t channel_id64 = 0;
};

UserUnit ParseUserUnit(const uint8_t* p);  // exactly 76 bytes
void WriteUserUnit(const UserUnit& u, uint8_t* p);
Bytes BuildUserList(const std::vector<UserUnit>& users);
std::optional<std::vector<UserUnit>> ParseUserList(const uint8_t* data, size_t length);

// Role command payload: count 1, one record, the application key and its length.
struct RoleCommand {
  UserUnit unit;
  std::string app_key;
};
std::optional<RoleCommand> ParseRoleCommand(const uint8_t* data, size_t length);

// ---- handshake --------------------------------------------------------------------------------

struct JoinCommand {
  Header header;
  UserUnit unit;
  std::string app_key;
  std::string room_name;  // the 64-byte field up to its first NUL
};

struct HandshakeRequest {
  std::string s1, s2, s3, s4;  // app key, app key, room name, user name
  Bytes join_frame;
  JoinCommand join;
};

// `frame` is the whole request including its 4-byte total length. Sets `error` on failure.
std::optional<HandshakeRequest> ParseHandshakeRequest(const uint8_t* frame, size_t length,
                                                      std::string* error);
// The client's side, for fixtures and the test client.
Bytes BuildHandshakeRequest(const std::string& s1, const std::string& s2, const std::string& s3,
                            const std::string& s4, const Bytes& join_frame);
Bytes BuildJoinFrame(const Header& h, const UserUnit& unit, const std::string& app_key,
                     const std::string& room_name);

// The reply: join acknowledgement header (type 110, response), the user list and 32 raw key bytes,
// protected under the handshake key derived from `app_key`.
Bytes BuildHandshakeReply(std::string_view app_key, const Header& ack,
                          const std::vector<UserUnit>& users, const AesKey& raw_session_key);

struct HandshakeReply {
  Bytes ack_frame;  // the S-byte join acknowledgement frame
  Header ack;
  std::vector<UserUnit> users;
  AesKey raw_key{};
};
std::optional<HandshakeReply> ParseHandshakeReply(std::string_view app_key, Bytes reply,
                                                  std::string* error);

// ---- center server query ------------------------------------------------------------------------

// The protected buffer (both copies, the first block under AES when 48 bytes or more).
Bytes ProtectQuery(std::string_view json_text);
// Returns the JSON text of the first copy; `halves_match` tells whether the second copy agrees.
std::optional<std::string> UnprotectQuery(Bytes buffer, bool* halves_match = nullptr);
// A reply body is protected the same way as a query; the client reads its first half.
inline Bytes ProtectReply(std::string_view json_text) { return ProtectQuery(json_text); }
std::optional<std::string> UnprotectReply(Bytes body);

// TCP framing: the query carries a little-endian count of the bytes after it; the reply a
// big-endian length counting itself (the client's query connection cuts frames that way).
Bytes FrameQueryTcp(const Bytes& buffer);
Bytes FrameReplyTcp(const Bytes& body);

// ---- media datagrams --------------------------------------------------------------------------

// A client's audio datagram: the current packet, the previous packet (may be empty), the current
// packet's 16-bit length.
struct AudioDatagram {
  const uint8_t* current = nullptr;
  size_t current_length = 0;
  const uint8_t* previous = nullptr;
  size_t previous_length = 0;
};
std::optional<AudioDatagram> SplitAudioDatagram(const uint8_t* data, size_t length);

// RTMP carriage of a packet: version 1 in the low nibble of byte 0 and zero bytes inserted at
// offset 16 (10 for audio and repair packets, 20 for heartbeats).
std::optional<Bytes> AdaptForRtmp(const uint8_t* packet, size_t length);

// ---- statistics -------------------------------------------------------------------------------

inline constexpr size_t kRecordHeadSize = 56;

struct StatRecord {
  uint16_t type = 0;
  uint16_t version = 0;
  uint64_t time_ms = 0;
  uint32_t app_id = 0, room_id = 0, uid = 0;
  uint64_t cqid = 0, uqid = 0, csid = 0, usid = 0;
  nlohmann::json fields;  // the type's own fields by name
  Bytes raw;
};

// The record size of a type, or 0 when the type's size depends on its content or is unknown.
size_t StatRecordSize(uint16_t type);
// Splits the records of a statistics packet body (the bytes after the 24-byte frame head).
// Stops at the first record that does not fit and reports it through `error`.
std::vector<StatRecord> ParseStatRecords(const uint8_t* data, size_t length, std::string* error);

// Client reports over UDP (payload type 125) and the service's replies.
struct ClientReport {
  uint32_t type = 0;  // 0 ping, 1 period report, 2 probe
  uint32_t send_time = 0;
  uint16_t sample_rate = 0;
  uint16_t first_seq = 0, last_seq = 0;
  uint32_t range_start = 0, range_end = 0, last_timestamp = 0;
  int32_t clock_offset = 0;
  uint32_t probe_address = 0, probe_port = 0;
};
std::optional<ClientReport> ParseClientReport(const uint8_t* data, size_t length);
Bytes BuildPingReply(uint32_t echoed_send_time, uint32_t server_time);
Bytes BuildPeriodReply(const ClientReport& report, uint16_t received, uint16_t sent,
                       uint32_t jitter);
Bytes BuildProbeReply(const ClientReport& report);

// ---- upload-log chunks ------------------------------------------------------------------------

struct UploadLogChunk {
  uint32_t version = 0, app_id = 0, room_id = 0, uid = 0;
  uint64_t cqid = 0, uqid = 0, csid = 0, usid = 0;
  std::string text;  // decompressed
};
inline constexpr uint32_t kMaxUploadLogRaw = 1 << 20;
// `frame` is the whole plain frame (length, header, chunk head, LZ4 block).
std::optional<UploadLogChunk> ParseUploadLogChunk(const uint8_t* frame, size_t length,
                                                  std::string* error);

}  // namespace kivpeer

#endif  // KIV_PEERS_MEDIA_SERVICE_WIRE_H_
