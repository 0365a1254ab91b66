/*
 * Classifies one message by its length, then by the type in byte 1, and closes the padding gap in
 * the kinds that carry one, so that the payload directly follows the 16-byte header. Version,
 * minimum length and move come in that order, and the first failed check returns with its kind
 * set.
 */
#include "connection/rtmp_message.h"

#include <cstring>

#include "connection/protocol_header.h"

namespace Kiv {
namespace {

constexpr char kHeartbeatMarker[] = "kiv ht";
constexpr int kRtmpMinPacket = 16;
constexpr int kRtmpAudioPadding = 10;      // zero bytes at 16..25 of an audio packet
constexpr int kRtmpHeartbeatPadding = 20;  // zero bytes at 16..35 of a heartbeat
constexpr int kRtmpMinHeartbeat = 48;

// Removes the padding behind the header; false when the version is not the RTMP form's.
bool stripVersion(uint8_t* bytes, RtmpMessageCheck* check) {
  const int version = bytes[0] & 0x0F;
  if (version != 1) {
    check->kind = RtmpMessageCheck::kBadVersion;
    check->value = version;
    return false;
  }
  bytes[0] &= 0xF0;
  return true;
}

// Source and target overlap, hence memmove. The caller must have checked that `length` is at least
// 16 plus `padding`, or the size would wrap to a huge value. For 100 bytes of audio, 74 bytes move
// from offset 26 to 16 and 90 remain.
void removePadding(uint8_t* bytes, int length, int padding) {
  memmove(bytes + kRtmpMinPacket, bytes + kRtmpMinPacket + padding,
          static_cast<size_t>(length - kRtmpMinPacket - padding));
}

}  // namespace

RtmpMessageCheck checkRtmpMessage(uint8_t* bytes, int length) {
  RtmpMessageCheck check;
  check.length = length;
  check.value = length;
  // Length alone decides here; six bytes are too few for a packet.
  if (length == static_cast<int>(sizeof(kHeartbeatMarker) - 1)) {
    check.kind = RtmpMessageCheck::kMarker;
    return check;
  }
  // Nothing is read before the length is known to hold it.
  if (bytes == nullptr || length < kRtmpMinPacket) {
    check.kind = RtmpMessageCheck::kTooShort;
    return check;
  }
  check.type = bytes[1] & 0x7F;
  switch (check.type) {
    case PT_AUDIO:
    case PT_VIDEO_FEC:
    case PT_AUDIO_FEC:
      // This clears the version bits even if the length check below then refuses the packet.
      if (!stripVersion(bytes, &check)) return check;
      if (length < kRtmpMinPacket + kRtmpAudioPadding) {
        check.kind = RtmpMessageCheck::kShortAudio;
        return check;
      }
      removePadding(bytes, length, kRtmpAudioPadding);
      check.kind = RtmpMessageCheck::kMedia;
      check.length = length - kRtmpAudioPadding;
      return check;
    case PT_VIDEO:
      check.kind = RtmpMessageCheck::kVideo;
      return check;
    case PT_HEARTBEAT:
      if (!stripVersion(bytes, &check)) return check;
      if (length < kRtmpMinHeartbeat) {
        check.kind = RtmpMessageCheck::kShortHeartbeat;
        return check;
      }
      removePadding(bytes, length, kRtmpHeartbeatPadding);
      check.kind = RtmpMessageCheck::kHeartbeat;
      check.length = length - kRtmpHeartbeatPadding;
      return check;
    default:
      check.kind = RtmpMessageCheck::kOtherType;
      return check;
  }
}

}  // namespace Kiv
