// Tables and objects that exist from the moment the library is loaded. Each is built on first use
// (function-local statics), so no unit depends on another unit's static initialisation order.
#ifndef KIV_FOUNDATION_STARTUP_TABLES_H_
#define KIV_FOUNDATION_STARTUP_TABLES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Kiv {

using ResolutionBitrateTable = std::map<std::pair<int32_t, int32_t>, int32_t>;

// (width, height) -> kbps; read-only.
const ResolutionBitrateTable& resolution_bitrate_table();

// One row of the server's "rates": (width, height) -> kbps.
struct OnlineVideoRate {
  int32_t width = 0;
  int32_t height = 0;
  int32_t kbps = 0;
};

// Refilled by the video engine from the server's "rates"; published whole.
ResolutionBitrateTable online_rate_table();
void set_online_rate_table(ResolutionBitrateTable table);

// RTP payload type -> media type (2 = video); read-only.
const std::map<int32_t, int32_t>& payload_media_type_map();

// "V_VIDEO_1.6.2"
const std::string& kiv_version_text();

// The process-wide app key (empty at load).
std::string app_key_string();
void set_app_key_string(const std::string& key);

// Serialises GetChannelInstance, Destroy, join and leave.
std::recursive_mutex& room_api_mutex();

struct FecParams {
  double code_rate;
  uint32_t symbol_size;
  uint32_t k;
  uint32_t n;
  uint32_t repair;
};

// n = floor(k / rate), repair = n - k.
FecParams makeFecParams(double code_rate, uint32_t symbol_size, uint32_t k);

// The two process-wide sets; readers get a whole copy, writers replace the whole set.
FecParams audioFecParams();
FecParams videoFecParams();
void setAudioFecParams(const FecParams& params);
void setVideoFecParams(const FecParams& params);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_STARTUP_TABLES_H_
