// Forward error correction of music-quality audio and outgoing video: the block coder, the sending
// side that turns each completed block into repair packets, and the receiving side that keeps a
// user's last packets and rebuilds the lost ones of a block from its repair packets.
//
// Repair packet (multi-byte fields little-endian):
//   0..15            protocol header room (written by the connection handler; zeros from here)
//   16..17           esi of this repair symbol, k <= esi < n
//   18 + 4i, 20 + 4i sequence number and length of source packet i (i = 0 .. k-1)
//   18 + 4k          the repair symbol, S bytes
#ifndef KIV_CHANNELENGINE_FEC_CODER_H_
#define KIV_CHANNELENGINE_FEC_CODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/function_view.h"
#include "foundation/startup_tables.h"

namespace Kiv {

class ReedSolomonCode;

enum class FecMedia {
  kAudio,  // source symbol: the audio packet (16-byte audio header, then the payload)
  kVideo,  // source symbol: the whole packet (20-byte protocol header, then the RTP packet)
};

// Bounds on parameter sets; the sets come from the server, so nothing outside them is used.
inline constexpr uint32_t kFecMaxSourceCount = 100;
inline constexpr uint32_t kFecMaxTotalCount = 255;
inline constexpr uint32_t kFecMinSymbolSize = 16;
inline constexpr uint32_t kFecMaxSymbolSize = 1400;

// k in 1..100, rate in (0, 1], n = floor(k / rate) at most 255, repair = n - k, S in 16..1400.
bool fecParamsValid(const FecParams& params);

// 18 + 4k + S.
size_t fecRepairPacketLength(const FecParams& params);

// The process-wide set of the medium.
FecParams fecParamsFor(FecMedia media);

// Sequence number of a source packet as the repair pairs carry it: bytes 2..3 (little-endian) of
// an audio packet; the RTP sequence number behind the 20-byte protocol header of a video packet.
// False when the packet is too short to hold one.
bool fecSourceSequence(FecMedia media, const uint8_t* packet, size_t length, uint16_t* seq);

// One block coder, encoder or decoder. Not thread-safe: its owner serialises the calls.
class FecCoder {
 public:
  enum CodecType : int32_t { kEncoder = 1, kDecoder = 2 };

  FecCoder();
  ~FecCoder();
  FecCoder(const FecCoder&) = delete;
  FecCoder& operator=(const FecCoder&) = delete;

  // Copies the medium's process-wide parameter set (or the given one), builds the code and the n
  // zeroed symbol buffers. False, with a log line, when the set is out of bounds or memory runs
  // out; the coder then has no buffers and its operations refuse.
  bool init(CodecType type, bool isAudio);
  bool init(CodecType type, const FecParams& params, bool isAudio);

  // Encoder: copies the data (truncated to S, zero-padded) into source symbol esi; at esi k - 1
  // builds the repair symbols k .. n-1 and sets `complete`. False when esi >= k.
  bool encode(uint32_t esi, const uint8_t* data, size_t length, bool* complete);

  // Decoder: takes symbol esi (source or repair); once k distinct symbols are in, rebuilds the
  // missing source symbols into their buffers and sets `complete`. False when esi >= n.
  bool decode(uint32_t esi, const uint8_t* data, size_t length, bool* complete);

  // Starts a new block: forgets received symbols and zeroes the lengths; buffers stay.
  void reset();
  // Frees the code and every buffer.
  void release();

  bool ready() const { return code_ != nullptr && !symbols_.empty(); }
  CodecType codecType() const { return codecType_; }
  bool isAudio() const { return isAudio_; }
  const FecParams& params() const { return params_; }
  double codeRate() const { return params_.code_rate; }
  uint32_t symbolSize() const { return params_.symbol_size; }
  uint32_t sourceCount() const { return params_.k; }
  uint32_t repairCount() const { return params_.repair; }
  uint32_t totalCount() const { return params_.n; }

  // Symbol esi (S bytes) and the length of the data copied into it; null / 0 when out of range.
  const uint8_t* symbol(uint32_t esi) const;
  int32_t symbolLength(uint32_t esi) const;

 private:
  void copyIntoSymbol(uint32_t esi, const uint8_t* data, size_t length);
  uint8_t* symbolData(uint32_t esi) { return symbols_.data() + static_cast<size_t>(esi) * params_.symbol_size; }

  CodecType codecType_ = kEncoder;
  FecParams params_{};
  bool isAudio_ = true;
  std::unique_ptr<ReedSolomonCode> code_;
  std::vector<uint8_t> symbols_;        // n symbols of S bytes, back to back
  std::vector<int32_t> symbolLengths_;  // n
  std::vector<bool> received_;          // decoder: which symbols of the block are in
  std::vector<const uint8_t*> sourceSymbols_;  // encoder: symbols 0 .. k-1
  std::vector<uint8_t*> repairSymbols_;        // encoder: symbols k .. n-1
  uint32_t receivedCount_ = 0;
  bool decoded_ = false;
};

// Sending side of one medium: groups consecutive packets into blocks and emits the block's repair
// packets when its last source packet is added. Used on the one thread that sends the medium.
class FecRepairSender {
 public:
  // The packet is writable: the connection handler fills its header room before sending.
  using SendRepair = rtc::FunctionView<void(uint8_t* packet, size_t length)>;

  // Uses the medium's process-wide parameter set at construction.
  explicit FecRepairSender(FecMedia media);
  FecRepairSender(FecMedia media, const FecParams& params);

  // Adds the next source packet of the block (one longer than the symbol size is left out: it goes
  // unprotected). When it completes the block, calls `send` once per
  // repair packet (esi k .. n-1, each fecRepairPacketLength() bytes) and starts a new block.
  // Returns the number of repair packets sent.
  int addSourcePacket(const uint8_t* packet, size_t length, SendRepair send);

  // Drops the current block.
  void reset();

  bool ready() const { return coder_.ready(); }
  uint16_t blockIndex() const { return blockIndex_; }
  const FecParams& params() const { return coder_.params(); }

 private:
  const FecMedia media_;
  FecCoder coder_;
  uint16_t blockIndex_ = 0;
  std::vector<uint8_t> packet_;  // one repair packet, reused
};

// Receiving side of one medium for one remote user: the last source packets (by sequence number
// modulo 100), the last repair packets (by esi) and the decoder, all sized from one parameter set.
// Used under the owner's lock.
class FecRepairReceiver {
 public:
  using Deliver = rtc::FunctionView<void(const uint8_t* packet, size_t length)>;

  static constexpr uint32_t kSourceSlots = 100;

  enum class Result {
    kBadLength,        // not 18 + 4k + S bytes: logged and dropped
    kBadEsi,           // esi outside k .. n-1: logged and dropped
    kNothingLost,      // every source packet of the block is here
    kWaiting,          // fewer than k symbols of the block so far
    kAlreadyRebuilt,   // the block was rebuilt before: the late repair packet is dropped
    kDecodeFailed,     // the decoder refused: the block is lost
    kRebuilt,          // the missing packets were handed to `deliver`
  };

  // Uses the medium's process-wide parameter set at construction.
  explicit FecRepairReceiver(FecMedia media);
  FecRepairReceiver(FecMedia media, const FecParams& params);

  // Keeps a copy of a received source packet (audio: the audio packet; video: the whole packet
  // with its protocol header), replacing the one in its slot. Packets too short to carry a
  // sequence number or longer than 65535 bytes are not kept.
  void storeSourcePacket(const uint8_t* packet, size_t length);

  // Handles one received repair packet (the whole packet, header included). When the block can be
  // rebuilt, hands each missing source packet (at most S bytes) to `deliver`.
  Result onRepairPacket(const uint8_t* packet, size_t length, Deliver deliver);

  // Forgets every stored packet and the block in progress.
  void clear();

  bool ready() const { return decoder_.ready(); }
  const FecParams& params() const { return decoder_.params(); }

 private:
  struct StoredPacket {
    std::vector<uint8_t> bytes;  // empty: no packet
  };
  const StoredPacket* findSource(uint16_t seq) const;

  const FecMedia media_;
  FecCoder decoder_;
  std::vector<StoredPacket> sources_;  // kSourceSlots
  std::vector<StoredPacket> repairs_;  // n - k, at esi - k
  bool lastRebuiltValid_ = false;
  uint16_t lastRebuiltFirstSeq_ = 0;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_FEC_CODER_H_
