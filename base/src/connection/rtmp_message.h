// What an RTMP audio message of the room's stream holds: one protocol packet in the server's RTMP
// form (version 1 in the low bits of byte 0, zero padding behind the 16-byte header), checked and
// brought back to the form of the UDP path in place. No logging and no channel state here, so the
// check can be driven on its own.
#ifndef KIV_CONNECTION_RTMP_MESSAGE_H_
#define KIV_CONNECTION_RTMP_MESSAGE_H_

#include <cstdint>

namespace Kiv {

struct RtmpMessageCheck {
  enum Kind {
    kMarker,          // the "kiv ht" keep-alive text: nothing to do
    kTooShort,        // no bytes, or not even a header (value: the length)
    kOtherType,       // a packet type the path does not carry: nothing to do
    kBadVersion,      // value: the version
    kShortAudio,      // value: the length
    kShortHeartbeat,  // value: the length
    kMedia,           // audio, audio repair or video repair, adapted: `length` bytes
    kVideo,           // video, unchanged: `length` bytes
    kHeartbeat,       // adapted: `length` bytes
  };
  Kind kind = kTooShort;
  uint8_t type = 0;  // the packet type, once the header is there
  int length = 0;
  int value = 0;
};

// `bytes` may be changed (adapted) in place; nothing beyond `length` is read.
RtmpMessageCheck checkRtmpMessage(uint8_t* bytes, int length);

}  // namespace Kiv

#endif  // KIV_CONNECTION_RTMP_MESSAGE_H_
