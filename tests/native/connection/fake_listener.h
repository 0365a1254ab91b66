// A PacketListener that records everything handed to it.
#ifndef KIV_TESTS_CONNECTION_FAKE_LISTENER_H_
#define KIV_TESTS_CONNECTION_FAKE_LISTENER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "connection/packet_listener.h"

namespace kivtest {

using Bytes = std::vector<uint8_t>;

// Holds responses and requests alike, told apart by the response flag, so a test can check their
// order relative to each other.
struct ControlCall {
  bool response;
  uint8_t type;
  uint16_t sequence;
  uint32_t userId;
  uint32_t roomId;
  uint32_t status;
  Bytes payload;
  int transport;
};

// Only the length of the media data is kept, so tests can check routing and size but not content.
struct MediaCall {
  std::string slot;
  uint32_t userId;
  uint32_t roomId;
  int length;
};

// Nothing is locked here, so the calls and the test's reads must not overlap across threads.
class FakeListener : public Kiv::PacketListener {
 public:
  void onAudio(uint32_t u, uint32_t r, const uint8_t*, int n) override { media.push_back({"audio", u, r, n}); }
  void onVideo(uint32_t u, uint32_t r, const uint8_t*, int n) override { media.push_back({"video", u, r, n}); }
  void onVideoFec(uint32_t u, uint32_t r, const uint8_t*, int n) override { media.push_back({"videofec", u, r, n}); }
  void onAudioFec(uint32_t u, uint32_t r, const uint8_t*, int n) override { media.push_back({"audiofec", u, r, n}); }
  void onControlResponse(uint8_t type, uint16_t seq, uint32_t, uint32_t room, uint32_t status, uint32_t user,
                         const uint8_t* payload, int length, int transport) override {
    // The bytes are copied, so the record stays valid after the caller reuses its buffer.
    control.push_back({true, type, seq, user, room, status, Bytes(payload, payload + length), transport});
  }
  void onControlRequest(uint8_t type, uint16_t seq, uint32_t user, uint32_t room, const uint8_t* payload,
                        int length, int transport) override {
    // Requests carry no status, so 0 is stored.
    control.push_back({false, type, seq, user, room, 0, Bytes(payload, payload + length), transport});
  }
  int32_t sendUdpPacket(uint32_t, const uint8_t* bytes, int length) override {
    udp.emplace_back(bytes, bytes + length);
    // Returning the full length tells the caller that everything was sent.
    return length;
  }
  int32_t sendTcpPacket(uint32_t, uint8_t* frame, int length, Kiv::WriteCompletion completion) override {
    tcp.emplace_back(frame, frame + length);
    // The completion is only counted, never run, so code under test that waits for it will not be
    // called back. The frame is copied and stays the caller's to release.
    completions += completion ? 1 : 0;
    return length;
  }

  std::vector<Bytes> udp;
  std::vector<Bytes> tcp;
  std::vector<ControlCall> control;
  std::vector<MediaCall> media;
  int completions = 0;
};

}  // namespace kivtest

#endif  // KIV_TESTS_CONNECTION_FAKE_LISTENER_H_
