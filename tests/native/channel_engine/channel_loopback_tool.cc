// kiv_channel_loopback: the loopback media service with its DNS responder and a scripted second
// client, for tests and demos that run the engine in another process (a JVM).
//
//   kiv_channel_loopback --address 127.0.0.x --dns-address 127.0.0.y [--app-key key]
//                        [--uplink-loss PERCENT[:BURST]] [--downlink-loss PERCENT[:BURST]]
//                        [--center-config JSON] [--video-loss PERCENT]
//                        [--drop-video-payload-type PT]
//
// --center-config names members (a JSON object) merged over the center server's reply, e.g. its
// "audio_configs".
// The loss options make the service drop that share of the audio datagrams (in runs of BURST)
// coming in from each client or going out to each client; --video-loss that share of the video
// and video repair packets forwarded to each client. --drop-video-payload-type forwards no video
// RTP of that payload type (e.g. the retransmissions, so only repair packets can fill a loss).
// Prints "dns <address:port>" (the server to give nativeSetDnsServer) and "ready", then reads one
// command per line and answers each with one line:
//   join <room> <name>   the second client joins as audience: "joined <uid>"
//   talker               it becomes talker: "ok"
//   mute                 it mutes itself: "ok"
//   leave                it closes its connection: "ok"
//   stats                one line "stats" followed by " <uid>:<name>:<audio in>:<audio out>:
//                        <dropped in>:<dropped out>:<recovered>" per connected client
//   videostats <name>    that user's video: "videostats <rtp in> <rtp dropped> <repair in>
//                        <rtp out> <repair out>" (out: forwarded to that user)
//   video <name>         the video datagrams received from that client: "video <count>"
//   quit (or the end of input) ends the program.
// What the service sees goes to stderr as "service: ..." lines.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "dns/dns_responder.h"
#include "media_service/media_service.h"
#include "media_service/tests/test_client.h"
#include "media_service/wire.h"

namespace {

kivpeer::Bytes roleCommand(uint32_t uid, const std::string& name, const std::string& appKey) {
  kivpeer::Bytes payload(4 + kivpeer::kUserUnitSize, 0);
  kivpeer::WriteLe32(payload.data(), 1);
  kivpeer::UserUnit u;
  u.uid = uid;
  u.role = 0;
  u.name = name;
  kivpeer::WriteUserUnit(u, payload.data() + 4);
  payload.insert(payload.end(), appKey.begin(), appKey.end());
  uint8_t length[4];
  kivpeer::WriteLe32(length, static_cast<uint32_t>(appKey.size()));
  payload.insert(payload.end(), length, length + 4);
  return payload;
}

// "PERCENT[:BURST]"; false when it is not that.
bool parseLoss(const std::string& text, kivpeer::LossModel* loss) {
  double percent = 0;
  int burst = 1;
  char tail = 0;
  const int n = std::sscanf(text.c_str(), "%lf:%d%c", &percent, &burst, &tail);
  if (n < 1 || n > 2 || percent < 0 || percent > 100 || burst < 1) return false;
  loss->percent = percent;
  loss->burst = burst;
  return true;
}

std::string statsLine(const kivpeer::MediaService& service) {
  std::string line = "stats";
  for (const kivpeer::ClientSession& c : service.Sessions()) {
    if (!c.connected) continue;
    line += " " + std::to_string(c.uid) + ":" + c.user_name + ":" + std::to_string(c.audio_in) + ":" +
            std::to_string(c.audio_out) + ":" + std::to_string(c.audio_lost_in) + ":" +
            std::to_string(c.audio_lost_out) + ":" + std::to_string(c.audio_recovered);
  }
  return line;
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::string dnsAddress = "127.0.0.1";
  std::string appKey = "kivtestkey1";
  kivpeer::LossModel uplinkLoss, downlinkLoss;
  nlohmann::json centerConfig = nlohmann::json::object();
  int videoLoss = 0;
  int dropPayloadType = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--address") {
      address = argv[i + 1];
    } else if (arg == "--dns-address") {
      dnsAddress = argv[i + 1];
    } else if (arg == "--app-key") {
      appKey = argv[i + 1];
    } else if (arg == "--uplink-loss" || arg == "--downlink-loss") {
      if (!parseLoss(argv[i + 1], arg == "--uplink-loss" ? &uplinkLoss : &downlinkLoss)) {
        std::fprintf(stderr, "%s takes PERCENT[:BURST], not %s\n", arg.c_str(), argv[i + 1]);
        return 2;
      }
    } else if (arg == "--center-config") {
      centerConfig = nlohmann::json::parse(argv[i + 1], nullptr, false);
      if (!centerConfig.is_object()) {
        std::fprintf(stderr, "--center-config takes a JSON object\n");
        return 2;
      }
    } else if (arg == "--video-loss") {
      videoLoss = std::atoi(argv[i + 1]);
    } else if (arg == "--drop-video-payload-type") {
      dropPayloadType = std::atoi(argv[i + 1]);
      if (dropPayloadType <= 0 || dropPayloadType > 127) {
        std::fprintf(stderr, "--drop-video-payload-type takes 1..127, not %s\n", argv[i + 1]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  kivpeer::MediaService::Options options;
  options.address = address;
  options.scenario.uplink_loss = uplinkLoss;
  options.scenario.downlink_loss = downlinkLoss;
  options.scenario.center.config = centerConfig;
  options.scenario.video_loss_percent = videoLoss;
  options.scenario.video_drop_payload_type = dropPayloadType;
  options.on_event = [](const std::string& e) { std::fprintf(stderr, "service: %s\n", e.c_str()); };
  kivpeer::MediaService service(options);
  std::string error;
  if (!service.Start(&error)) {
    std::fprintf(stderr, "cannot start the service on %s: %s\n", address.c_str(), error.c_str());
    return 1;
  }
  kivpeer::DnsResponder::Options d;
  d.address = dnsAddress;
  d.port = 0;
  d.addresses = {address};
  kivpeer::DnsResponder dns(d);
  if (!dns.Start(&error)) {
    std::fprintf(stderr, "cannot start the DNS responder on %s: %s\n", dnsAddress.c_str(), error.c_str());
    return 1;
  }
  say("dns " + dns.server());
  say("ready");

  std::unique_ptr<kivpeer::testing::TestClient> peer;
  std::string peerName = "peer";
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "join") {
      std::string room;
      words >> room >> peerName;
      kivpeer::testing::TestClient::Config config;
      config.address = address;
      config.app_key = appKey;
      config.room = room;
      config.name = peerName;
      peer = std::make_unique<kivpeer::testing::TestClient>(config);
      if (peer->Join(&error)) {
        say("joined " + std::to_string(peer->uid()));
      } else {
        say("failed " + error);
        peer.reset();
      }
    } else if (command == "talker" && peer) {
      peer->SendCommand(kivpeer::kPtTalker, roleCommand(peer->uid(), peerName, appKey));
      say("ok");
    } else if (command == "mute" && peer) {
      peer->SendCommand(kivpeer::kPtMute, {});
      say("ok");
    } else if (command == "leave" && peer) {
      peer->Close();
      peer.reset();
      say("ok");
    } else if (command == "stats") {
      say(statsLine(service));
    } else if (command == "video") {
      std::string name;
      words >> name;
      uint64_t count = 0;
      for (const kivpeer::ClientSession& c : service.Sessions()) {
        if (c.connected && c.user_name == name) count += c.video_in;
      }
      say("video " + std::to_string(count));
    } else if (command == "videostats") {
      std::string name;
      words >> name;
      uint64_t in = 0, dropped = 0, repairIn = 0, out = 0, repairOut = 0;
      for (const kivpeer::ClientSession& c : service.Sessions()) {
        if (!c.connected || c.user_name != name) continue;
        in += c.video_in;
        dropped += c.video_dropped;
        repairIn += c.video_fec_in;
        out += c.video_out;
        repairOut += c.fec_out;
      }
      say("videostats " + std::to_string(in) + " " + std::to_string(dropped) + " " + std::to_string(repairIn) + " " +
          std::to_string(out) + " " + std::to_string(repairOut));
    } else if (command == "quit") {
      break;
    } else {
      say("unknown " + line);
    }
  }
  peer.reset();
  dns.Stop();
  return 0;
}
