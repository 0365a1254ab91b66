// The 76-byte user record of the media service protocol. User lists on the wire are a 32-bit
// little-endian count followed by that many records.
#ifndef KIV_CONNECTION_USER_UNIT_H_
#define KIV_CONNECTION_USER_UNIT_H_

#include <cstddef>
#include <cstdint>

namespace Kiv {

#pragma pack(push, 1)
struct UserUnit {
  uint32_t userId;
  uint8_t opus;
  uint8_t audioMuted;
  uint8_t role;  // 0 talker, 1 audience
  uint8_t reserved0;
  uint16_t sampleRate;
  uint32_t videoWidth;
  uint32_t videoHeight;
  uint32_t videoFrameRate;
  uint8_t userNameLength;  // at most 15
  char userName[25];
  uint32_t appId;
  uint32_t asHost;  // network order
  uint16_t asPort;  // network order
  uint64_t userId64;
  uint64_t channelId64;
  uint16_t reserved1;
};
#pragma pack(pop)

static_assert(sizeof(UserUnit) == 76, "the user record is 76 bytes on the wire");

inline constexpr size_t kUserUnitSize = sizeof(UserUnit);

}  // namespace Kiv

#endif  // KIV_CONNECTION_USER_UNIT_H_
