// Writing and reading the audio packet header (Kiv::AudioPacketHeader) in its little-endian wire
// form, independent of the host's byte order.
#ifndef KIV_AUDIO_AUDIO_PACKET_HEADER_H_
#define KIV_AUDIO_AUDIO_PACKET_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "audio/audio_interfaces.h"

namespace Kiv {

// Encoded payloads longer than this do not fit behind the header in one media packet.
inline constexpr int kAudioPacketMaxPayload = 1396;

// The header the uplink puts in front of a packet.
AudioPacketHeader make_audio_packet_header(bool musicQuality, uint16_t sequence, uint32_t timestamp,
                                           int64_t sinkObserverId);
// Writes the 16 wire bytes.
void write_audio_packet_header(const AudioPacketHeader& header,
                               uint8_t out[kAudioPacketHeaderSize]);
// Reads a header from `length` bytes; false (nothing read) when fewer than 16 bytes are given.
bool read_audio_packet_header(const uint8_t* data, size_t length, AudioPacketHeader* header);

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_PACKET_HEADER_H_
