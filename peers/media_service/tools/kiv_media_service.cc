// kiv_media_service: runs the loopback media service for the demo and manual use, printing who
// joined and what flowed.
//
//   kiv_media_service [--address 127.0.0.1] [--scenario file.json] [--report-ms 5000]
//                     [--run-ms N]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "media_service/media_service.h"

namespace {

// Written by the signal handler and polled by the main loop. The handler does nothing else, so the
// shutdown work runs in main.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

void Usage() {
  std::fprintf(stderr,
               "usage: kiv_media_service [--address 127.0.0.x] [--scenario file.json]\n"
               "                         [--report-ms ms] [--run-ms ms]\n");
}

// Keeps event lines and report lines whole when they are printed from different threads.
std::mutex g_print_mu;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  std::cout << line << std::endl;
}

}  // namespace

// Returns 2 for bad arguments or a bad scenario, 1 when the service can't start, and 0 after a
// normal stop.
int main(int argc, char** argv) {
  kivpeer::MediaService::Options options;
  long report_ms = 5000;
  long run_ms = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the option's value, so it must run only after the option name has matched,
    // which the && in each condition ensures. With no value left it gives null, the condition
    // fails, and the chain ends in the usage text.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--address" && (v = value())) {
      options.address = v;
    } else if (arg == "--scenario" && (v = value())) {
      std::ifstream in(v);
      // Parses without exceptions. A file that can't be opened reads as empty input, so it is also
      // reported as "not JSON".
      nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
      std::string error;
      auto scenario = j.is_discarded() ? std::nullopt : kivpeer::ParseScenario(j, &error);
      if (!scenario) {
        std::fprintf(stderr, "bad scenario %s: %s\n", v,
                     j.is_discarded() ? "not JSON" : error.c_str());
        return 2;
      }
      options.scenario = *scenario;
    } else if (arg == "--report-ms" && (v = value())) {
      // Text that isn't a number gives 0, and 0 or less switches the periodic report off.
      report_ms = std::strtol(v, nullptr, 10);
    } else if (arg == "--run-ms" && (v = value())) {
      // Zero ends the run at the first check, and a negative value leaves it running until a
      // signal arrives.
      run_ms = std::strtol(v, nullptr, 10);
    } else {
      Usage();
      return 2;
    }
  }
  options.on_event = [](const std::string& e) { Print(e); };
  kivpeer::MediaService service(options);
  std::string error;
  if (!service.Start(&error)) {
    std::fprintf(stderr, "cannot start on %s: %s\n", options.address.c_str(), error.c_str());
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  Print("media service on " + options.address + ": center tcp 9018, udp 9019; media tcp " +
        std::to_string(options.scenario.media_port + 1) + ", udp " +
        std::to_string(options.scenario.media_port + 10));

  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  std::map<int, uint64_t> last_audio;  // per session: audio packets at the last report
  while (!g_stop) {
    // The pause sets how quickly a signal, the run limit or a due report is noticed: about 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = std::chrono::steady_clock::now();
    if (run_ms >= 0 && now - start >= std::chrono::milliseconds(run_ms)) break;
    if (report_ms <= 0 || now - last_report < std::chrono::milliseconds(report_ms)) continue;
    last_report = now;
    for (const auto& s : service.Sessions()) {
      if (!s.connected) continue;
      // The figure in brackets is the growth since the last report. With 300 packets then and 500
      // now it prints (+200), and a session seen for the first time starts from 0 because the map
      // creates its entry.
      Print("flow: user " + std::to_string(s.uid) + " room \"" + s.room + "\": audio in " +
            std::to_string(s.audio_in) + " (+" + std::to_string(s.audio_in - last_audio[s.id]) +
            "), audio out " + std::to_string(s.audio_out) + ", video in " +
            std::to_string(s.video_in) + ", video out " + std::to_string(s.video_out) +
            ", fec in " + std::to_string(s.audio_fec_in + s.video_fec_in) + ", statistics " +
            std::to_string(s.statistics.size()) + ", log chunks " +
            std::to_string(s.upload_logs.size()));
      last_audio[s.id] = s.audio_in;
    }
  }
  service.Stop();
  // A summary of every session, for the demo's record.
  for (const auto& s : service.Sessions()) {
    Print("session " + std::to_string(s.id) + ": user " + std::to_string(s.uid) + " room \"" +
          s.room + "\"" + (s.rejected ? " rejected" : "") + (s.left ? " left" : "") +
          ", audio in " + std::to_string(s.audio_in) + ", audio out " +
          std::to_string(s.audio_out) + ", video in " + std::to_string(s.video_in) +
          ", commands " + std::to_string(s.commands.size()) + ", errors " +
          std::to_string(s.errors.size()));
  }
  return 0;
}
