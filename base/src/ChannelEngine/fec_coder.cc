/*
 * Protects packet streams with Reed-Solomon repair packets and rebuilds lost packets from them.
 * FecCoder holds one block of n equal symbols, the first k being source packets and the rest
 * repair data. FecRepairSender feeds it outgoing packets and, at the k-th, emits repair packets
 * that list the sequence number and length of each source. FecRepairReceiver keeps recent source
 * packets by sequence number, and each arriving repair packet makes it check whether its block can
 * be completed. Both ends must use the same parameters, since packet length and symbol positions
 * follow from them.
 */
#include "ChannelEngine/fec_coder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ChannelEngine/reed_solomon.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// The codec id the log lines name (Reed-Solomon over GF(2^m)).
constexpr int kReedSolomonCodecId = 2;

// A repair packet is 16 bytes of room for the transport header, the 2-byte esi, k pairs of 4 bytes
// (sequence number, length), then one symbol. With k = 4 and 1000-byte symbols that is 18 + 16 +
// 1000 = 1034 bytes.
constexpr size_t kRepairEsiOffset = 16;
constexpr size_t kRepairPairsOffset = 18;
constexpr size_t kProtocolHeaderSize = 20;
constexpr size_t kRtpFixedHeaderSize = 12;

// Low byte first: the bytes 34 12 (hex) read as 0x1234. Bytes are combined one by one, so neither
// alignment nor the host's byte order matters.
uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void writeLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

struct SourcePair {
  uint16_t seq;
  uint16_t length;
};

// Does no bounds check: the packet must already have passed the length check and i must be below
// k.
SourcePair readPair(const uint8_t* repairPacket, uint32_t i) {
  const uint8_t* p = repairPacket + kRepairPairsOffset + 4 * static_cast<size_t>(i);
  return {readLe16(p), readLe16(p + 2)};
}

}  // namespace

bool fecParamsValid(const FecParams& params) {
  if (params.k < 1 || params.k > kFecMaxSourceCount) return false;
  // Written as a negated range so that a NaN rate, for which both comparisons are false, is
  // refused too.
  if (!(params.code_rate > 0.0 && params.code_rate <= 1.0)) return false;
  if (params.symbol_size < kFecMinSymbolSize || params.symbol_size > kFecMaxSymbolSize) return false;
  // n and repair are recomputed from the other three values, so a set whose counts do not match
  // its rate is refused.
  const FecParams derived = makeFecParams(params.code_rate, params.symbol_size, params.k);
  return derived.n == params.n && derived.repair == params.repair && params.n >= params.k &&
         params.n <= kFecMaxTotalCount;
}

size_t fecRepairPacketLength(const FecParams& params) {
  return kRepairPairsOffset + 4 * static_cast<size_t>(params.k) + params.symbol_size;
}

FecParams fecParamsFor(FecMedia media) {
  return media == FecMedia::kAudio ? audioFecParams() : videoFecParams();
}

// Finds the number that identifies a source packet: little-endian at byte 2 for audio, big-endian
// in the RTP header for video, which puts it at bytes 22 and 23. The same reading is applied to
// sent, received and rebuilt packets, so all three can be compared. On false, seq is left
// untouched.
bool fecSourceSequence(FecMedia media, const uint8_t* packet, size_t length, uint16_t* seq) {
  if (media == FecMedia::kAudio) {
    if (length < 4) return false;
    *seq = readLe16(packet + 2);
    return true;
  }
  if (length < kProtocolHeaderSize + kRtpFixedHeaderSize) return false;
  const uint8_t* rtp = packet + kProtocolHeaderSize;
  *seq = static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
  return true;
}

// ---------------------------------------------------------------------------------------------
// FecCoder

FecCoder::FecCoder() = default;

FecCoder::~FecCoder() { release(); }

bool FecCoder::init(CodecType type, bool isAudio) {
  return init(type, fecParamsFor(isAudio ? FecMedia::kAudio : FecMedia::kVideo), isAudio);
}

// Can be called again on a used coder, as it first drops the old state. Each failure path leaves
// code_ empty and params_ at its defaults.
bool FecCoder::init(CodecType type, const FecParams& params, bool isAudio) {
  release();
  codecType_ = type;
  isAudio_ = isAudio;
  if (!fecParamsValid(params)) {
    kiv_error_ext("of_set_fec_parameters() failed for codec_id %d", kReedSolomonCodecId);
    kiv_error_ext("fec parameters out of range: k %u n %u repair %u symbol size %u rate %g",
                  params.k, params.n, params.repair, params.symbol_size, params.code_rate);
    params_ = FecParams{};
    return false;
  }
  params_ = params;
  code_ = ReedSolomonCode::Create(params_.k, params_.n);
  if (!code_) {
    kiv_error_ext("of_create_codec_instance() failed");
    params_ = FecParams{};
    return false;
  }
  try {
    // One flat buffer holds all n symbols, symbol esi starting at esi * symbol_size. The cast
    // makes the product a size_t, so it is not computed in 32 bits.
    symbols_.assign(static_cast<size_t>(params_.n) * params_.symbol_size, 0);
    symbolLengths_.assign(params_.n, 0);
    received_.assign(params_.n, false);
    // The symbol buffers stay where they are until release(): the encoder's pointer tables are
    // made once.
    sourceSymbols_.resize(params_.k);
    repairSymbols_.resize(params_.repair);
    for (uint32_t i = 0; i < params_.k; ++i) sourceSymbols_[i] = symbolData(i);
    for (uint32_t r = 0; r < params_.repair; ++r) repairSymbols_[r] = symbolData(params_.k + r);
  } catch (const std::bad_alloc&) {
    kiv_error_ext("no memory (calloc failed for symbols_tab, n=%u)", params_.n);
    release();
    params_ = FecParams{};
    return false;
  }
  receivedCount_ = 0;
  decoded_ = false;
  return true;
}

// Data longer than a symbol is cut, and shorter data is padded with zeros. The padding takes part
// in the coding, and the buffer still holds bytes of the previous block, so without the memset the
// two ends would compute with different symbols. For 300 bytes in a 1000-byte symbol, 700 zeros
// follow and the recorded length is 300.
void FecCoder::copyIntoSymbol(uint32_t esi, const uint8_t* data, size_t length) {
  uint8_t* target = symbolData(esi);
  const size_t copied = std::min<size_t>(length, params_.symbol_size);
  if (copied > 0) std::memcpy(target, data, copied);
  std::memset(target + copied, 0, params_.symbol_size - copied);
  symbolLengths_[esi] = static_cast<int32_t>(copied);
}

// Expects the sources of a block in the order 0 to k - 1. The arrival of index k - 1 triggers the
// coding; whether the earlier ones were given is not checked.
bool FecCoder::encode(uint32_t esi, const uint8_t* data, size_t length, bool* complete) {
  bool ignored = false;
  if (!complete) complete = &ignored;
  if (!ready() || codecType_ != kEncoder || esi >= params_.k) return false;
  copyIntoSymbol(esi, data, length);
  *complete = false;
  if (esi + 1 < params_.k) return true;

  code_->encode(params_.symbol_size, sourceSymbols_.data(), repairSymbols_.data());
  for (uint32_t r = 0; r < params_.repair; ++r) {
    symbolLengths_[params_.k + r] = static_cast<int32_t>(params_.symbol_size);
  }
  *complete = true;
  return true;
}

// Collects symbols in any order until k different ones are in, then computes the missing sources
// in place. After that, further symbols are accepted without effect until reset().
bool FecCoder::decode(uint32_t esi, const uint8_t* data, size_t length, bool* complete) {
  bool ignored = false;
  if (!complete) complete = &ignored;
  if (!ready() || codecType_ != kDecoder || esi >= params_.n) return false;
  *complete = false;
  if (decoded_) {
    *complete = true;
    return true;
  }
  // A symbol already in keeps its first copy.
  if (!received_[esi]) {
    copyIntoSymbol(esi, data, length);
    received_[esi] = true;
    ++receivedCount_;
  }
  if (receivedCount_ < params_.k) return true;

  const uint32_t k = params_.k;
  // Chooses the k symbols to decode from: the received sources first, then repairs to fill up.
  // With k = 4 and symbols 0, 2, 3 and 5 received, esis is {0, 2, 3, 5} and outputs is set for
  // index 1 alone; a null output marks a source that needs no rebuilding.
  std::vector<uint32_t> esis;
  esis.reserve(k);
  std::vector<uint8_t*> outputs(k, nullptr);
  for (uint32_t i = 0; i < k; ++i) {
    if (received_[i]) {
      esis.push_back(i);
    } else {
      outputs[i] = symbolData(i);
    }
  }
  for (uint32_t r = k; r < params_.n && esis.size() < k; ++r) {
    if (received_[r]) esis.push_back(r);
  }
  std::vector<const uint8_t*> inputs(k);
  for (uint32_t r = 0; r < k; ++r) inputs[r] = symbolData(esis[r]);
  if (esis.size() != k || !code_->decode(params_.symbol_size, esis.data(), inputs.data(), outputs.data())) {
    kiv_error_ext("of_get_source_symbols_tab() failed");
    return false;
  }
  // A symbol does not carry its original length, so a rebuilt one counts as full size, padding
  // included. The receiver takes the true length from the repair packet's pair.
  for (uint32_t i = 0; i < k; ++i) {
    if (outputs[i]) symbolLengths_[i] = static_cast<int32_t>(params_.symbol_size);
  }
  decoded_ = true;
  *complete = true;
  return true;
}

// Starts a new block with the same parameters. The symbol bytes stay, because copyIntoSymbol
// overwrites a whole symbol.
void FecCoder::reset() {
  std::fill(symbolLengths_.begin(), symbolLengths_.end(), 0);
  std::fill(received_.begin(), received_.end(), false);
  receivedCount_ = 0;
  decoded_ = false;
}

// The pointer tables refer into symbols_, so they are emptied together with it.
void FecCoder::release() {
  code_.reset();
  symbols_.clear();
  symbols_.shrink_to_fit();
  symbolLengths_.clear();
  symbolLengths_.shrink_to_fit();
  received_.clear();
  received_.shrink_to_fit();
  sourceSymbols_.clear();
  sourceSymbols_.shrink_to_fit();
  repairSymbols_.clear();
  repairSymbols_.shrink_to_fit();
  receivedCount_ = 0;
  decoded_ = false;
}

const uint8_t* FecCoder::symbol(uint32_t esi) const {
  if (!ready() || esi >= params_.n) return nullptr;
  return symbols_.data() + static_cast<size_t>(esi) * params_.symbol_size;
}

int32_t FecCoder::symbolLength(uint32_t esi) const {
  if (!ready() || esi >= params_.n) return 0;
  return symbolLengths_[esi];
}

// ---------------------------------------------------------------------------------------------
// FecRepairSender

FecRepairSender::FecRepairSender(FecMedia media) : FecRepairSender(media, fecParamsFor(media)) {}

FecRepairSender::FecRepairSender(FecMedia media, const FecParams& params) : media_(media) {
  if (coder_.init(FecCoder::kEncoder, params, media == FecMedia::kAudio)) {
    packet_.assign(fecRepairPacketLength(coder_.params()), 0);
  }
}

// Returns the number of repair packets sent, 0 while the block is still filling. With k = 4 and n
// = 6, three calls return 0 and the fourth sends esi 4 and 5 and returns 2. All go out from the
// same buffer, so send must be done with the bytes when it returns.
int FecRepairSender::addSourcePacket(const uint8_t* packet, size_t length, SendRepair send) {
  if (!coder_.ready()) return 0;
  // A packet that does not fit a symbol goes out unprotected: a symbol holding only its first bytes
  // would be rebuilt into a cut packet.
  if (length > coder_.params().symbol_size) return 0;
  // A packet skipped above does not advance blockIndex_, so a block can span sequence numbers with
  // gaps; this is why each source is listed by its own number.
  bool complete = false;
  if (!coder_.encode(blockIndex_, packet, length, &complete)) {
    reset();
    return 0;
  }
  if (!complete) {
    ++blockIndex_;
    return 0;
  }

  const FecParams& p = coder_.params();
  std::fill(packet_.begin(), packet_.end(), 0);
  // The pairs are the same in every repair packet of the block, so any one of them is enough to
  // tell which sources belong to it.
  for (uint32_t i = 0; i < p.k; ++i) {
    uint16_t seq = 0;
    const int32_t symbolLength = coder_.symbolLength(i);
    if (!fecSourceSequence(media_, coder_.symbol(i), static_cast<size_t>(symbolLength), &seq)) seq = 0;
    uint8_t* pair = packet_.data() + kRepairPairsOffset + 4 * static_cast<size_t>(i);
    writeLe16(pair, seq);
    writeLe16(pair + 2, static_cast<uint16_t>(symbolLength));
  }
  const size_t symbolOffset = kRepairPairsOffset + 4 * static_cast<size_t>(p.k);
  int sent = 0;
  for (uint32_t esi = p.k; esi < p.n; ++esi) {
    // The previous send may have written its header into the header room.
    std::memset(packet_.data(), 0, kRepairEsiOffset);
    writeLe16(packet_.data() + kRepairEsiOffset, static_cast<uint16_t>(esi));
    std::memcpy(packet_.data() + symbolOffset, coder_.symbol(esi), p.symbol_size);
    send(packet_.data(), packet_.size());
    ++sent;
  }
  reset();
  return sent;
}

void FecRepairSender::reset() {
  coder_.reset();
  blockIndex_ = 0;
}

// ---------------------------------------------------------------------------------------------
// FecRepairReceiver

FecRepairReceiver::FecRepairReceiver(FecMedia media) : FecRepairReceiver(media, fecParamsFor(media)) {}

// If the decoder refuses the parameters, repairs_ stays empty and onRepairPacket returns before
// touching it.
FecRepairReceiver::FecRepairReceiver(FecMedia media, const FecParams& params)
    : media_(media), sources_(kSourceSlots) {
  // The repair slots are sized from the decoder's own copy, which is what the length and esi
  // checks below use.
  if (decoder_.init(FecCoder::kDecoder, params, media == FecMedia::kAudio)) {
    repairs_.resize(decoder_.repairCount());
  }
}

// Numbers that are a multiple of kSourceSlots apart share a slot, so the number inside the stored
// packet is compared before the slot counts as a hit.
const FecRepairReceiver::StoredPacket* FecRepairReceiver::findSource(uint16_t seq) const {
  const StoredPacket& slot = sources_[seq % kSourceSlots];
  uint16_t stored = 0;
  if (slot.bytes.empty() || !fecSourceSequence(media_, slot.bytes.data(), slot.bytes.size(), &stored) ||
      stored != seq) {
    return nullptr;
  }
  return &slot;
}

void FecRepairReceiver::storeSourcePacket(const uint8_t* packet, size_t length) {
  uint16_t seq = 0;
  // Lengths travel as 16-bit values in the repair packets, hence the upper bound.
  if (!packet || length > 0xffff || !fecSourceSequence(media_, packet, length, &seq)) return;
  sources_[seq % kSourceSlots].bytes.assign(packet, packet + length);
}

FecRepairReceiver::Result FecRepairReceiver::onRepairPacket(const uint8_t* packet, size_t length,
                                                            Deliver deliver) {
  if (!decoder_.ready()) return Result::kDecodeFailed;
  const FecParams& p = decoder_.params();
  // The exact length is required because the reads of the pairs and the symbol below rely on it.
  if (!packet || length != fecRepairPacketLength(p)) {
    kiv_error_ext("repair packet length invalid, len: %d, src: %d, symbol size: %d",
                  static_cast<int>(length), static_cast<int>(p.k), static_cast<int>(p.symbol_size));
    return Result::kBadLength;
  }
  const uint16_t esi = readLe16(packet + kRepairEsiOffset);
  // esi beyond n would index past the repair slots.
  if (esi < p.k || esi >= p.n) {
    kiv_error_ext("esi from repair packet invalid: %d", esi);
    return Result::kBadEsi;
  }

  // The first source's sequence number serves as the block's identity.
  const uint16_t firstSeq = readPair(packet, 0).seq;
  // Further repairs of the block just rebuilt are dropped. A repair of another block lifts the
  // mark, so the number can be used again after the 16-bit sequence wraps.
  if (lastRebuiltValid_) {
    if (firstSeq == lastRebuiltFirstSeq_) return Result::kAlreadyRebuilt;
    lastRebuiltValid_ = false;
  }
  // One slot per repair index, for example esi 5 with k = 4 goes to slot 1. It is stored before
  // the counting below, so this packet counts too; a later block replaces it.
  repairs_[esi - p.k].bytes.assign(packet, packet + length);

  uint32_t present = 0;
  for (uint32_t i = 0; i < p.k; ++i) {
    if (findSource(readPair(packet, i).seq)) ++present;
  }
  if (present == p.k) return Result::kNothingLost;

  auto inBlock = [&](const StoredPacket& repair) {
    return !repair.bytes.empty() && readPair(repair.bytes.data(), 0).seq == firstSeq;
  };
  const uint32_t blockRepairs =
      static_cast<uint32_t>(std::count_if(repairs_.begin(), repairs_.end(), inBlock));
  // Any k symbols of the block are enough. With k = 4, three sources and one repair go on to
  // decoding, while two sources and one repair wait for another.
  if (present + blockRepairs < p.k) return Result::kWaiting;

  decoder_.reset();
  bool complete = false;
  for (uint32_t i = 0; i < p.k; ++i) {
    const StoredPacket* source = findSource(readPair(packet, i).seq);
    if (!source) continue;
    if (!decoder_.decode(i, source->bytes.data(), source->bytes.size(), &complete)) {
      kiv_error_ext("of_decode_with_new_symbol() failed");
      decoder_.reset();
      return Result::kDecodeFailed;
    }
    // At least one source is missing here, so sources alone cannot complete the block.
    if (complete) {
      kiv_error_ext("repair should not done");
      decoder_.reset();
      return Result::kDecodeFailed;
    }
  }
  const size_t symbolOffset = kRepairPairsOffset + 4 * static_cast<size_t>(p.k);
  for (uint32_t slot = 0; slot < repairs_.size() && !complete; ++slot) {
    if (!inBlock(repairs_[slot])) continue;
    if (!decoder_.decode(p.k + slot, repairs_[slot].bytes.data() + symbolOffset, p.symbol_size,
                         &complete)) {
      kiv_error_ext("of_decode_with_new_symbol() failed");
      decoder_.reset();
      return Result::kDecodeFailed;
    }
  }
  if (!complete) {
    decoder_.reset();
    return Result::kWaiting;
  }

  // Must run before the sources are cleared below: a source that is still stored was not lost and
  // is not delivered a second time.
  for (uint32_t i = 0; i < p.k; ++i) {
    const SourcePair pair = readPair(packet, i);
    if (findSource(pair.seq)) continue;
    const uint8_t* rebuilt = decoder_.symbol(i);
    uint16_t rebuiltSeq = 0;
    // The number found in the rebuilt bytes has to match the listed one, which keeps a wrongly
    // decoded symbol or a stale pairing from being delivered.
    if (!fecSourceSequence(media_, rebuilt, p.symbol_size, &rebuiltSeq) || rebuiltSeq != pair.seq) continue;
    // A source listed longer than the symbol was protected cut: it is never handed on cut.
    if (pair.length > 0 && pair.length <= p.symbol_size) deliver(rebuilt, pair.length);
  }

  decoder_.reset();
  for (uint32_t i = 0; i < p.k; ++i) {
    const uint16_t seq = readPair(packet, i).seq;
    // findSource is asked again so that a slot now holding a packet with another number is left
    // alone.
    if (findSource(seq)) sources_[seq % kSourceSlots].bytes.clear();
  }
  // The block's remaining repair packets would rebuild (and deliver) the same packets again.
  for (StoredPacket& repair : repairs_) {
    if (inBlock(repair)) repair.bytes.clear();
  }
  lastRebuiltValid_ = true;
  lastRebuiltFirstSeq_ = firstSeq;
  return Result::kRebuilt;
}

// Also lifts the mark of the last rebuilt block; otherwise a new stream whose block starts at the
// same number would be taken as already rebuilt.
void FecRepairReceiver::clear() {
  for (StoredPacket& source : sources_) source.bytes.clear();
  for (StoredPacket& repair : repairs_) repair.bytes.clear();
  decoder_.reset();
  lastRebuiltValid_ = false;
}

}  // namespace Kiv
