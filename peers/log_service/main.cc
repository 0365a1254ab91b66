// Runs the loopback log service until standard input closes, printing every request it checked.
//   kiv_log_service_peer <port> <host> <log store> <access key id> <access key> [raw]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "log_service_peer.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s port host log_store access_key_id access_key [raw]\n", argv[0]);
    return 2;
  }
  kiv_peer::LogServiceExpectation expect{argv[2], argv[3], argv[4], argv[5]};
  bool raw = argc > 6 && std::string(argv[6]) == "raw";
  kiv_peer::LogServicePeer peer(raw ? kiv_peer::LogServicePeer::Mode::kRawSocket
                                    : kiv_peer::LogServicePeer::Mode::kHttpLibrary,
                                expect);
  if (!peer.start(static_cast<uint16_t>(atoi(argv[1])))) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  printf("listening on 127.0.0.1:%u\n", peer.port());
  fflush(stdout);
  size_t shown = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto groups = peer.groups();
    for (; shown < groups.size(); ++shown) {
      const auto& group = groups[shown];
      printf("request %zu: %s, %zu logs, topic %s\n", shown + 1, group.error.empty() ? "ok" : group.error.c_str(),
             group.logs.size(), group.topic.c_str());
    }
    fflush(stdout);
  }
  peer.stop();
  return 0;
}
