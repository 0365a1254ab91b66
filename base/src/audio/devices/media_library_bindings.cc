/*
 * Loads Android's libutils.so and libmedia.so at run time and looks up their C++ methods by
 * mangled name, filling one process-wide table of function pointers. Where a method has several
 * known signatures, the one found is recorded as a constructor kind, level or flag, so that
 * callers can pass matching arguments. The first media_library_load() does the work once and its
 * result is final, so the folder must be set before it. The table may be partly filled after a
 * failed load; use it only when media_library_load() has returned true.
 */
#include "audio/devices/media_library_bindings.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

#include "audio/devices/media_library_device.h"
#include "foundation/log_core.h"

namespace {

constexpr char kDefaultFolder[] = "/system/lib";
// Size of the buffer used for probing and upper limit of the scan: 1024 bytes give 128 eight-byte
// words, the last at offset 1016.
constexpr size_t kObjectBytes = 1024;
constexpr uint64_t kTableDistance = 16u << 20;

std::mutex g_folder_mutex;
std::string g_folder = kDefaultFolder;

MediaLibraryBindings g_bindings;
// Written only inside the call_once and read after it, so it needs no lock of its own.
bool g_usable = false;
std::once_flag g_load_once;

// Tries the names in order and stores the first symbol found, with its position in the list as the
// index. If none is found, or the library is null, *out keeps its earlier value and the index
// becomes -1. The cast checks nothing: Fn has to suit every signature listed, or the caller has to
// tell them apart by the index.
template <typename Fn>
void find(void* library, Fn* out, std::initializer_list<const char*> names, int* index = nullptr) {
  int i = 0;
  for (const char* name : names) {
    if (void* symbol = library ? dlsym(library, name) : nullptr) {
      *out = reinterpret_cast<Fn>(symbol);
      if (index) *index = i;
      return;
    }
    ++i;
  }
  if (index) *index = -1;
}

// Returns null on failure, after logging the reason. RTLD_NOW makes unresolved symbols fail here
// instead of at a later call.
void* open_library(const std::string& folder, const char* name) {
  const std::string path = folder + "/" + name;
  // Never closed: the resolved entry points stay in use for the life of the process.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) log_warning_printf("cannot open %s: %s", path.c_str(), dlerror());
  return library;
}

// One default-constructed object, destroyed again at once.
ptrdiff_t probe_ref_offset(void (*ctor)(void*), void (*dtor)(void*)) {
  // The library's constructor writes here without knowing the buffer's size, so kObjectBytes must
  // be at least the size of the real object.
  alignas(16) unsigned char object[kObjectBytes];
  // Words the constructor leaves untouched must read as zero; stale stack contents could lie near
  // the first word and be taken for a match.
  std::memset(object, 0, sizeof(object));
  ctor(object);
  const ptrdiff_t offset = media_library_find_ref_offset(object, sizeof(object));
  dtor(object);
  return offset;
}

void resolve_utils(void* utils, MediaLibraryBindings* b) {
  find(utils, &b->string8_ctor, {"_ZN7android7String8C1EPKc"});
  find(utils, &b->string8_dtor, {"_ZN7android7String8D1Ev"});
  find(utils, &b->string8_init, {"_ZN7android18initialize_string8Ev"});
  find(utils, &b->refbase_ctor, {"_ZN7android7RefBaseC2Ev"});
  find(utils, &b->ref_inc, {"_ZNK7android7RefBase9incStrongEPKv"});
  find(utils, &b->ref_dec, {"_ZNK7android7RefBase9decStrongEPKv"});
  find(utils, &b->ref_count, {"_ZNK7android7RefBase14getStrongCountEv"});
}

// Callers must be able to use one pointer type for both the int and the enum forms of a parameter;
// only the output rate lookup keeps its index.
void resolve_audio_system(void* media, MediaLibraryBindings* b) {
  int rate_form = -1;
  find(media, &b->output_rate,
       {"_ZN7android11AudioSystem21getOutputSamplingRateEPii",
        "_ZN7android11AudioSystem21getOutputSamplingRateEPi19audio_stream_type_t",
        "_ZN7android11AudioSystem21getOutputSamplingRateEPj19audio_stream_type_t"},
       &rate_form);
  // True only for the third name, whose output parameter is an unsigned pointer (Pj) rather than
  // an int pointer (Pi).
  b->new_buffer_layout = rate_form == 2;
  find(media, &b->output_frames,
       {"_ZN7android11AudioSystem19getOutputFrameCountEPii",
        "_ZN7android11AudioSystem19getOutputFrameCountEPi19audio_stream_type_t",
        "_ZN7android11AudioSystem19getOutputFrameCountEPj19audio_stream_type_t"});
  find(media, &b->output_latency,
       {"_ZN7android11AudioSystem16getOutputLatencyEPji",
        "_ZN7android11AudioSystem16getOutputLatencyEPj19audio_stream_type_t"});
  find(media, &b->set_parameters, {"_ZN7android11AudioSystem13setParametersEiRKNS_7String8E"});
  find(media, &b->set_phone_state,
       {"_ZN7android11AudioSystem13setPhoneStateEi", "_ZN7android11AudioSystem13setPhoneStateE12audio_mode_t"});
  find(media, &b->set_force_use,
       {"_ZN7android11AudioSystem11setForceUseENS0_9force_useENS0_13forced_configE",
        "_ZN7android11AudioSystem11setForceUseE24audio_policy_force_use_t25audio_policy_forced_cfg_t"});
  find(media, &b->new_session,
       {"_ZN7android11AudioSystem17newAudioSessionIdEv", "_ZN7android11AudioSystem16newAudioUniqueIdEv"});
}

void resolve_record(void* media, MediaLibraryBindings* b) {
  int form = -1;
  // Adjacent string literals join into one name, so this list holds six names. Their order must
  // match kKinds below, which is indexed by the position found.
  find(media, &b->record_ctor,
       {"_ZN7android11AudioRecordC1EijijijPFviPvS1_ES1_ii", "_ZN7android11AudioRecordC1EijijijPFviPvS1_ES1_i",
        "_ZN7android11AudioRecordC1E14audio_source_tj14audio_format_tjiNS0_12record_flagsEPFviPvS4_ES4_ii",
        "_ZN7android11AudioRecordC1E14audio_source_tj14audio_format_tjiPFviPvS3_ES3_ii",
        "_ZN7android11AudioRecordC1E14audio_source_tj14audio_format_tjiPFviPvS3_ES3_iiNS0_13transfer_typeE19audio_"
        "input_flags_t",
        "_ZN7android11AudioRecordC1E14audio_source_tj14audio_format_tjjPFviPvS3_ES3_jiNS0_13transfer_typeE19audio_"
        "input_flags_t"},
       &form);
  static constexpr RecordCtor kKinds[] = {RecordCtor::kFroyo,     RecordCtor::kEclair,  RecordCtor::kIcs,
                                          RecordCtor::kJellyBean, RecordCtor::kLevel19, RecordCtor::kLevel21};
  // The test for a negative form keeps -1, meaning no constructor was found, from indexing the
  // array.
  b->record_ctor_kind = form < 0 ? RecordCtor::kNone : kKinds[form];
  // Only the last two constructor forms set a level: position 4 gives 19, position 5 gives 21, and
  // everything else, including no match, gives 0.
  b->interface_level = form == 4 ? 19 : form == 5 ? 21 : 0;
  find(media, &b->record_dtor, {"_ZN7android11AudioRecordD1Ev"});
  find(media, &b->record_default_ctor, {"_ZN7android11AudioRecordC1Ev"});
  find(media, &b->record_init_check, {"_ZNK7android11AudioRecord9initCheckEv"});
  find(media, &b->record_start, {"_ZN7android11AudioRecord5startEv"});
  // The form with a sync event is looked up only when the plain start is missing, so callers must
  // check which of the two pointers is set.
  if (!b->record_start) find(media, &b->record_start_sync, {"_ZN7android11AudioRecord5startENS_11AudioSystem12sync_event_tEi"});
  find(media, &b->record_stop, {"_ZN7android11AudioRecord4stopEv"});
  int min_form = -1;
  find(media, &b->record_min_frames,
       {"_ZN7android11AudioRecord16getMinFrameCountEPijii",
        "_ZN7android11AudioRecord16getMinFrameCountEPij14audio_format_ti",
        "_ZN7android11AudioRecord16getMinFrameCountEPij14audio_format_tj"},
       &min_form);
  // The third form takes its last argument as unsigned (j) instead of int (i); the flag tells
  // callers to pass a channel mask there.
  b->record_min_frames_takes_mask = min_form == 2;
  find(media, &b->record_session, {"_ZNK7android11AudioRecord12getSessionIdEv"});
}

void resolve_track(void* media, MediaLibraryBindings* b) {
  int form = -1;
  // Five names, the last two split over two literals each, in the same order as kKinds below.
  find(media, &b->track_ctor,
       {"_ZN7android10AudioTrackC1EijiiijPFviPvS1_ES1_ii", "_ZN7android10AudioTrackC1EijiiijPFviPvS1_ES1_i",
        "_ZN7android10AudioTrackC1E19audio_stream_type_tj14audio_format_tji20audio_output_flags_tPFviPvS4_ES4_ii",
        "_ZN7android10AudioTrackC1E19audio_stream_type_tj14audio_format_tji20audio_output_flags_tPFviPvS4_ES4_iiNS0_"
        "13transfer_typeEPK20audio_offload_info_ti",
        "_ZN7android10AudioTrackC1E19audio_stream_type_tj14audio_format_tjj20audio_output_flags_tPFviPvS4_ES4_jiNS0_"
        "13transfer_typeEPK20audio_offload_info_tiiPK18audio_attributes_t"},
       &form);
  static constexpr TrackCtor kKinds[] = {TrackCtor::kFroyo, TrackCtor::kEclair, TrackCtor::kJellyBean,
                                         TrackCtor::kLevel19, TrackCtor::kLevel21};
  b->track_ctor_kind = form < 0 ? TrackCtor::kNone : kKinds[form];
  find(media, &b->track_dtor, {"_ZN7android10AudioTrackD1Ev"});
  find(media, &b->track_default_ctor, {"_ZN7android10AudioTrackC1Ev"});
  find(media, &b->track_init_check, {"_ZNK7android10AudioTrack9initCheckEv"});
  find(media, &b->track_start, {"_ZN7android10AudioTrack5startEv"});
  find(media, &b->track_stop, {"_ZN7android10AudioTrack4stopEv"});
  find(media, &b->track_stopped, {"_ZNK7android10AudioTrack7stoppedEv"});
  find(media, &b->track_flush, {"_ZN7android10AudioTrack5flushEv"});
  find(media, &b->track_min_frames,
       {"_ZN7android10AudioTrack16getMinFrameCountEPiij",
        "_ZN7android10AudioTrack16getMinFrameCountEPi19audio_stream_type_tj"});
  find(media, &b->track_latency, {"_ZNK7android10AudioTrack7latencyEv"});
  find(media, &b->track_position,
       {"_ZNK7android10AudioTrack11getPositionEPj", "_ZN7android10AudioTrack11getPositionEPj"});
}

bool track_level_19(TrackCtor kind) { return kind == TrackCtor::kLevel19 || kind == TrackCtor::kLevel21; }

// Runs once under g_load_once. An early return leaves g_usable false for good, since no later call
// tries again.
void load() {
  const std::string folder = media_library_folder();
  void* utils = open_library(folder, "libutils.so");
  // libmedia.so is opened only after libutils.so has been, so a failure of the first logs a single
  // warning.
  void* media = utils ? open_library(folder, "libmedia.so") : nullptr;
  if (!utils || !media) return;
  MediaLibraryBindings* b = &g_bindings;
  resolve_utils(utils, b);
  resolve_audio_system(media, b);
  resolve_record(media, b);
  resolve_track(media, b);

  // Only the entry points tested in these five groups are guaranteed after a successful load.
  // Others, such as new_session, record_session, track_latency, ref_count and the minimum frame
  // counts, can be missing, so callers must check them before use.
  const bool string8 = b->string8_ctor && b->string8_dtor && b->string8_init;
  const bool refbase = b->ref_inc && b->ref_dec;
  const bool audio_system = b->set_force_use && b->set_phone_state && b->set_parameters && b->output_latency &&
                            b->output_rate && b->output_frames;
  // The default constructor is required only from level 19 on, because only then is it called to
  // probe the object; the track group applies the same rule through its own constructor kind.
  const bool record = b->record_ctor && b->record_dtor && (b->record_start || b->record_start_sync) &&
                      b->record_stop && (b->interface_level < 19 || b->record_default_ctor);
  const bool track = b->track_ctor && b->track_dtor && b->track_start && b->track_stop && b->track_flush &&
                     b->track_position && (!track_level_19(b->track_ctor_kind) || b->track_default_ctor);
  // Logged before the verdict, so a failed load shows which group was incomplete.
  log_info_printf("libmedia: String8 %d, RefBase %d, AudioSystem %d, AudioRecord %d, AudioTrack %d, level %d",
                  string8, refbase, audio_system, record, track, b->interface_level);
  if (!(string8 && refbase && audio_system && record && track)) return;
  // Called only once all groups are complete, and before the probes construct any library object.
  b->string8_init();
  // Below level 19 no probe runs and the offset keeps its initial value. The record and the track
  // are decided separately, each by its own constructor.
  if (b->interface_level >= 19) b->record_ref_offset = probe_ref_offset(b->record_default_ctor, b->record_dtor);
  if (track_level_19(b->track_ctor_kind))
    b->track_ref_offset = probe_ref_offset(b->track_default_ctor, b->track_dtor);
  g_usable = true;
}

}  // namespace

bool media_library_load() {
  std::call_once(g_load_once, load);
  return g_usable;
}

const MediaLibraryBindings& media_library_bindings() { return g_bindings; }

// Finds the last word whose value lies within 16 MiB of the object's first word and returns its
// byte offset. With a first word of 0x70001000 and 0x70001040 in word 90, the distance is 0x40 and
// the result 720, even if an earlier word matches too. The object must have at least 8 readable
// bytes, as the first word is read whatever the size.
ptrdiff_t media_library_find_ref_offset(const void* object, size_t size) {
  const size_t words = std::min(size, kObjectBytes) / sizeof(uint64_t);
  uint64_t first;
  std::memcpy(&first, object, sizeof(first));
  // Counts down to word 0, which matches itself at distance 0; a result of 0 therefore means that
  // no later word was close.
  for (size_t i = words; i-- > 0;) {
    uint64_t word;
    std::memcpy(&word, static_cast<const unsigned char*>(object) + i * sizeof(word), sizeof(word));
    // Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to
    // a huge value and hide a near match.
    const uint64_t distance = word > first ? word - first : first - word;
    if (distance < kTableDistance) return static_cast<ptrdiff_t>(i * sizeof(word));
  }
  return 0;
}

// Null or an empty string restores the default folder. A change after the first load has no effect
// on the libraries already opened.
void media_library_set_folder(const char* folder) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_folder = folder && folder[0] ? folder : kDefaultFolder;
}

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new folder.
std::string media_library_folder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_folder;
}
