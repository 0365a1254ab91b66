/*
 * Holds the library's constant tables and its few replaceable settings, each created on first call
 * and kept until the process ends. Constants are returned by reference without a lock; replaceable
 * values are copied in and out under one mutex.
 */
#include "foundation/startup_tables.h"

#include <cmath>

namespace Kiv {
namespace {

std::mutex& tablesMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

struct MutableTables {
  ResolutionBitrateTable online_rates;
  std::string app_key;
  // Both defaults double the symbols: audio gets n = 10 / 0.5 = 20 with 10 repair, video n = 60
  // with 30 repair.
  FecParams audio_fec = makeFecParams(0.5, 700, 10);
  FecParams video_fec = makeFecParams(0.5, 1050, 30);
};

// Call with tablesMutex held, and do not keep the reference after unlocking.
MutableTables& mutableTables() {
  static MutableTables* tables = new MutableTables();
  return *tables;
}

}  // namespace

const ResolutionBitrateTable& resolution_bitrate_table() {
  static const ResolutionBitrateTable* table = new ResolutionBitrateTable{
      {{120, 120}, 65},   {{160, 120}, 84},   {{180, 180}, 130},  {{240, 180}, 156},
      {{240, 240}, 182},  {{320, 180}, 182},  {{320, 240}, 260},  {{420, 240}, 286},
      {{360, 360}, 338},  {{480, 360}, 416},  {{480, 480}, 520},  {{640, 360}, 520},
      {{640, 480}, 650},  {{840, 480}, 793},  {{960, 720}, 1183}, {{1280, 720}, 1469},
  };
  return *table;
}

ResolutionBitrateTable online_rate_table() {
  std::lock_guard<std::mutex> lock(tablesMutex());
  return mutableTables().online_rates;
}

// The new table arrives by value and is moved in, so the lock is not held while the caller's copy
// is made.
void set_online_rate_table(ResolutionBitrateTable table) {
  std::lock_guard<std::mutex> lock(tablesMutex());
  mutableTables().online_rates = std::move(table);
}

const std::map<int32_t, int32_t>& payload_media_type_map() {
  static const std::map<int32_t, int32_t>* map = new std::map<int32_t, int32_t>{{96, 2}, {120, 2}, {121, 2}};
  return *map;
}

const std::string& kiv_version_text() {
  static const std::string* text = new std::string("V_VIDEO_1.6.2");
  return *text;
}

std::string app_key_string() {
  std::lock_guard<std::mutex> lock(tablesMutex());
  return mutableTables().app_key;
}

void set_app_key_string(const std::string& key) {
  std::lock_guard<std::mutex> lock(tablesMutex());
  mutableTables().app_key = key;
}

// Recursive, so a thread already holding it can enter another call that locks it.
std::recursive_mutex& room_api_mutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  return *mutex;
}

FecParams makeFecParams(double code_rate, uint32_t symbol_size, uint32_t k) {
  FecParams params{code_rate, symbol_size, k, 0, 0};
  // Rounds down: k = 10 at rate 0.8 gives 12.5, so n = 12 and repair = 2. A rate of zero or less
  // skips the division and leaves n at 0.
  if (code_rate > 0) params.n = static_cast<uint32_t>(std::floor(static_cast<double>(k) / code_rate));
  // A rate above 1 makes n smaller than k; the test then gives 0 instead of letting the unsigned
  // subtraction wrap.
  params.repair = params.n >= k ? params.n - k : 0;
  return params;
}

FecParams audioFecParams() {
  std::lock_guard<std::mutex> lock(tablesMutex());
  return mutableTables().audio_fec;
}

FecParams videoFecParams() {
  std::lock_guard<std::mutex> lock(tablesMutex());
  return mutableTables().video_fec;
}

// Stored as given: n and repair are not recomputed, so build the set with makeFecParams.
void setAudioFecParams(const FecParams& params) {
  std::lock_guard<std::mutex> lock(tablesMutex());
  mutableTables().audio_fec = params;
}

void setVideoFecParams(const FecParams& params) {
  std::lock_guard<std::mutex> lock(tablesMutex());
  mutableTables().video_fec = params;
}

}  // namespace Kiv
