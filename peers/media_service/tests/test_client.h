// A minimal client of the media service protocol for the service's own tests: the center query,
// the handshake, protected TCP commands, UDP heartbeats and media. Built from the wire layouts,
// not from the system's client code.
#ifndef KIV_PEERS_MEDIA_SERVICE_TESTS_TEST_CLIENT_H_
#define KIV_PEERS_MEDIA_SERVICE_TESTS_TEST_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "media_service/wire.h"

namespace kivpeer::testing {

struct Received {
  Header header;
  Bytes payload;
  bool udp = false;
  nlohmann::json json;  // payload parsed as JSON when it is JSON
};

// Sends one query to a center server and returns the decoded reply, or nullopt on silence/close.
std::optional<nlohmann::json> QueryCenter(const std::string& address, const nlohmann::json& query,
                                          bool udp, int timeout_ms = 2000);
nlohmann::json MakeQuery(const std::string& app_key, const std::string& room, uint32_t uid);

class TestClient {
 public:
  struct Config {
    std::string address;  // the service's 127.0.0.x
    std::string app_key = "test-app-key";
    std::string room = "room";
    uint32_t uid = 0;
    std::string name = "tester";
    uint8_t role = 1;  // the join enters as audience
  };

  explicit TestClient(Config config);
  ~TestClient();

  // Queries the center over TCP, connects to the media server it names and joins the room.
  bool Join(std::string* error, int timeout_ms = 3000);
  // Only the handshake part, against a known media server.
  bool Handshake(const std::string& host, uint16_t base_port, uint32_t room_id, std::string* error,
                 int timeout_ms = 3000);

  uint32_t uid() const { return uid_; }
  uint32_t room_id() const { return room_id_; }
  const HandshakeReply& reply() const { return reply_; }
  const nlohmann::json& center_reply() const { return center_reply_; }

  void SendCommand(uint8_t type, const Bytes& payload);
  void SendJson(uint8_t type, const nlohmann::json& j);
  void SendRawTcp(const Bytes& bytes);  // as is, unprotected
  void SendUdp(const Header& h, const Bytes& payload);
  void SendRawUdp(const Bytes& bytes);
  void SendUdpHeartbeat();
  // One audio packet: the current packet, the previous one and the current length. With `deliver`
  // false the datagram is built but lost on the way.
  void SendAudio(uint16_t seq, uint32_t timestamp, const Bytes& encoded, bool music = false,
                 bool deliver = true);
  Header CommandHeader(uint8_t type);

  std::optional<Received> WaitFor(const std::function<bool(const Received&)>& match,
                                  int timeout_ms = 2000);
  std::vector<Received> received() const;
  bool tcp_closed() const { return tcp_closed_; }
  void Close();

 private:
  void ReadTcp();
  void ReadUdp();
  void Push(Received r);

  Config config_;
  asio::io_context io_;
  asio::ip::tcp::socket tcp_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint server_udp_;
  std::thread tcp_reader_, udp_reader_;
  std::atomic<bool> running_{false};
  std::atomic<bool> tcp_closed_{false};
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  HandshakeReply reply_;
  nlohmann::json center_reply_;
  AesKey session_key_{};
  uint32_t uid_ = 0;
  uint32_t room_id_ = 0;
  uint16_t seq_ = 0;
  uint32_t first_audio_ = 0xffffffff, last_audio_ = 0xffffffff;
  Bytes previous_audio_;
};

}  // namespace kivpeer::testing

#endif  // KIV_PEERS_MEDIA_SERVICE_TESTS_TEST_CLIENT_H_
