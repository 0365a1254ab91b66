/*
 * Builds the packet header from its values and converts it to and from 16 little-endian bytes, one
 * byte at a time, so neither struct layout nor host byte order reaches the wire.
 */
#include "audio/audio_packet_header.h"

namespace Kiv {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened before the shift; p[3] << 24 as a plain int could run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

AudioPacketHeader make_audio_packet_header(bool musicQuality, uint16_t sequence, uint32_t timestamp,
                                           int64_t sinkObserverId) {
  AudioPacketHeader h;
  // Bit 5 is clear in 0x6150, so music quality yields 0x6170.
  h.flags = static_cast<uint16_t>(kAudioPacketFlags | ((musicQuality ? 1u : 0u) << 5));
  h.sequence = sequence;
  h.timestamp = timestamp;
  // Going through uint64_t keeps the low 32 bits of a negative id too: -1 becomes 0xffffffff.
  h.sinkId = static_cast<uint32_t>(static_cast<uint64_t>(sinkObserverId) & 0xffffffffu);
  h.timestamp2 = timestamp;
  return h;
}

void write_audio_packet_header(const AudioPacketHeader& h, uint8_t out[kAudioPacketHeaderSize]) {
  put16(out, h.flags);
  put16(out + 2, h.sequence);
  put32(out + 4, h.timestamp);
  put32(out + 8, h.sinkId);
  put32(out + 12, h.timestamp2);
}

bool read_audio_packet_header(const uint8_t* data, size_t length, AudioPacketHeader* h) {
  if (!data || length < static_cast<size_t>(kAudioPacketHeaderSize)) return false;
  h->flags = get16(data);
  h->sequence = get16(data + 2);
  h->timestamp = get32(data + 4);
  h->sinkId = get32(data + 8);
  h->timestamp2 = get32(data + 12);
  return true;
}

}  // namespace Kiv
