/*
 * Keeps RTP payload type records in a fixed table of slots and reads single parameters out of fmtp
 * text. The owned-copy flag decides who frees what: a clone gets the flag and its own three texts,
 * and those texts are replaced or freed only where the flag is set. A record without it is merely
 * borrowed by a profile and outlives it.
 */
#include "audio/payload.h"

#include <cstring>

#include "audio/media_runtime.h"

RtpProfile* rtp_profile_new(const char* name) {
  auto* p = static_cast<RtpProfile*>(media_malloc0(sizeof(RtpProfile)));
  p->name = media_strdup(name);
  return p;
}

// The slot takes the pointer as it is; a record it held before is not freed here.
void rtp_profile_set_payload(RtpProfile* profile, int index, PayloadType* pt) {
  if (index < 0 || index >= kRtpProfileSlots) return;
  profile->payload[index] = pt;
}

PayloadType* rtp_profile_get_payload(const RtpProfile* profile, int index) {
  if (index < 0 || index >= kRtpProfileSlots) return nullptr;
  return profile->payload[index];
}

void rtp_profile_destroy(RtpProfile* profile) {
  if (!profile) return;
  // Each flagged slot is destroyed on its own, so an owned copy may sit in one slot only.
  for (PayloadType* pt : profile->payload)
    if (pt && (pt->flags & kPayloadTypeOwnedCopy)) payload_type_destroy(pt);
  media_free(profile->name);
  media_free(profile);
}

PayloadType* payload_type_clone(const PayloadType* pt) {
  auto* copy = static_cast<PayloadType*>(media_malloc(sizeof(PayloadType)));
  *copy = *pt;
  // The struct assignment copied the pointers, so each text needs its own duplicate before the
  // flag allows freeing it. user_data stays shared with the source.
  copy->mime_type = media_strdup(pt->mime_type);
  copy->recv_fmtp = media_strdup(pt->recv_fmtp);
  copy->send_fmtp = media_strdup(pt->send_fmtp);
  copy->flags |= kPayloadTypeOwnedCopy;
  return copy;
}

void payload_type_set_send_fmtp(PayloadType* pt, const char* fmtp) {
  if (!(pt->flags & kPayloadTypeOwnedCopy)) return;
  media_free(const_cast<char*>(pt->send_fmtp));
  pt->send_fmtp = media_strdup(fmtp);
}

void payload_type_destroy(PayloadType* pt) {
  if (!pt) return;
  if (pt->flags & kPayloadTypeOwnedCopy) {
    media_free(const_cast<char*>(pt->mime_type));
    media_free(const_cast<char*>(pt->recv_fmtp));
    media_free(const_cast<char*>(pt->send_fmtp));
  }
  media_free(pt);
}

int fmtp_get_value(const char* fmtp, const char* name, char* output, size_t output_size) {
  if (output_size > 0) output[0] = '\0';
  if (!fmtp || !name || !*name) return 0;
  size_t name_len = std::strlen(name);
  // The last occurrence that starts the text or follows a space or ';' counts, so "ptime" does not
  // match inside "maxptime".
  const char* found = nullptr;
  // For "ptime" in "maxptime=40;ptime=20" the hit at offset 3 follows an 'x' and is skipped; the
  // one after ';' counts and gives "20".
  for (const char* p = std::strstr(fmtp, name); p; p = std::strstr(p + 1, name)) {
    if (p == fmtp || p[-1] == ' ' || p[-1] == ';') found = p;
  }
  if (!found) return 0;
  const char* eq = std::strchr(found + name_len, '=');
  if (!eq) return 0;
  const char* value = eq + 1;
  const char* end = std::strchr(value, ';');
  size_t len = end ? static_cast<size_t>(end - value) : std::strlen(value);
  if (output_size == 0) return 1;
  // A cut value still returns 1: "48000" with an output_size of 3 becomes "48".
  if (len > output_size - 1) len = output_size - 1;
  std::memcpy(output, value, len);
  output[len] = '\0';
  return 1;
}
