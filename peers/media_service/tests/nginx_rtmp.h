// A real RTMP server for tests: Debian's nginx with its RTMP module, one process on a free
// loopback port, configured in a directory of its own and stopped (with the directory removed) by
// the fixture or when the test process dies.
#ifndef KIV_PEERS_MEDIA_SERVICE_TESTS_NGINX_RTMP_H_
#define KIV_PEERS_MEDIA_SERVICE_TESTS_NGINX_RTMP_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace kivpeer::testing {

inline constexpr const char* kNginxRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// True when nginx and its RTMP module are installed (scripts/setup.sh).
inline bool NginxRtmpAvailable() {
  return access(kNginxRtmpModule, R_OK) == 0 && std::system("command -v nginx > /dev/null 2>&1") == 0;
}

inline uint16_t FreeLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class NginxRtmp {
 public:
  NginxRtmp() = default;
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;
  ~NginxRtmp() { Stop(); }

  // Serves "rtmp://127.0.0.1:<port>/live"; a port of 0 takes a free one.
  bool Start(uint16_t port, std::string* error) {
    if (port == 0) port = FreeLoopbackPort();
    port_ = port;
    static std::atomic<int> serial{0};
    const char* base = std::getenv("KIV_TEST_TMPDIR");
    dir_ = std::filesystem::path(base ? base : "/tmp") /
           ("kiv-rtmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    const std::string conf = (dir_ / "nginx.conf").string();
    std::ofstream(conf) << "load_module " << kNginxRtmpModule << ";\n"
                        << "daemon off;\nmaster_process off;\n"
                        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
                        << "error_log " << (dir_ / "error.log").string() << ";\n"
                        << "events {}\n"
                        << "rtmp { server { listen 127.0.0.1:" << port
                        << "; application live { live on; } } }\n";
    const std::string prefix = dir_.string() + "/";
    const std::string log = (dir_ / "error.log").string();
    std::vector<std::string> args = {"nginx", "-p", prefix, "-e", log, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // nginx goes with the test, even when the test dies.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execvp("nginx", argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      *error = "nginx cannot be started";
      return false;
    }
    // Ready when the port accepts connections.
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      asio::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "nginx did not listen";
    return false;
  }

  // Ends the server at once (its connections drop); safe to call twice.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  uint16_t port() const { return port_; }
  std::string base_url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace kivpeer::testing

#endif  // KIV_PEERS_MEDIA_SERVICE_TESTS_NGINX_RTMP_H_
