// Upload type 1: a TCP client channel of a socket service (asio) started for one exchange. The
// channel's events drive the exchange; the sender thread runs the service in 100 ms slices until
// the exchange is done, the time-out passes or the sender is stopped.
#include <asio.hpp>

#include <chrono>
#include <ctime>
#include <memory>

#include "foundation/clock.h"
#include "foundation/log_upload_transport.h"

namespace Kiv {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

enum class LogPostEventKind { kOpened, kOpenFailed, kReceived, kClosed };

struct LogPostEvent {
  LogPostEventKind kind;
  const char* data = nullptr;
  size_t length = 0;
};

// One request/answer exchange over one channel.
class LogPostExchange {
 public:
  LogPostExchange(asio::io_context& io, std::string request)
      : resolver_(io), socket_(io), request_(std::move(request)) {}

  // Connects to an address the socket service's resolver already found.
  void openAddress(const asio::ip::address_v4& address, uint16_t port) {
    socket_.async_connect(asio::ip::tcp::endpoint(address, port), [this](const asio::error_code& connect_error) {
      LogPostEventHandler({connect_error ? LogPostEventKind::kOpenFailed : LogPostEventKind::kOpened});
    });
  }

  void open(const std::string& host, uint16_t port) {
    resolver_.async_resolve(
        asio::ip::tcp::v4(), host, std::to_string(port),
        [this](const asio::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
          if (error) {
            LogPostEventHandler({LogPostEventKind::kOpenFailed});
            return;
          }
          asio::async_connect(socket_, results,
                              [this](const asio::error_code& connect_error, const asio::ip::tcp::endpoint&) {
                                LogPostEventHandler({connect_error ? LogPostEventKind::kOpenFailed
                                                                   : LogPostEventKind::kOpened});
                              });
        });
  }

  void close() {
    resolver_.cancel();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  bool done() const { return done_; }
  const std::string& response() const { return response_; }

 private:
  void LogPostEventHandler(const LogPostEvent& event) {
    if (done_) return;
    switch (event.kind) {
      case LogPostEventKind::kOpened:
        asio::async_write(socket_, asio::buffer(request_), [this](const asio::error_code& error, size_t) {
          if (error) {
            LogPostEventHandler({LogPostEventKind::kClosed});
          } else {
            readMore();
          }
        });
        break;
      case LogPostEventKind::kOpenFailed:
      case LogPostEventKind::kClosed:
        done_ = true;
        break;
      case LogPostEventKind::kReceived:
        // The answer may come in pieces: it is complete with its header (and announced body).
        response_.append(event.data, event.length);
        if (LogResponseCompleteLength(response_) != 0) {
          done_ = true;
        } else {
          readMore();
        }
        break;
    }
  }

  void readMore() {
    socket_.async_read_some(asio::buffer(chunk_), [this](const asio::error_code& error, size_t length) {
      if (error) {
        LogPostEventHandler({LogPostEventKind::kClosed});
      } else {
        LogPostEventHandler({LogPostEventKind::kReceived, chunk_, length});
      }
    });
  }

  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::string request_;
  std::string response_;
  char chunk_[2048];
  bool done_ = false;
};

}  // namespace

LogPostResult PostLogGroupOverSocketService(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                            const LogPostOption* option, const LogSenderMonitor* monitor) {
  std::string request = BuildLogRequestHead(target, buffer, option, time(nullptr));
  request.append(reinterpret_cast<const char*>(buffer.data), buffer.length);

  const uint64_t wait_ms = LogPostWaitMs(option);

  asio::io_context io;
  LogPostExchange exchange(io, std::move(request));
  const uint64_t deadline = monotonicTimeMs() + wait_ms;
  const std::string host = LogServiceHost(target);
  if (LogHostResolver resolve = GetLogSocketServiceResolver()) {
    // The name goes through the socket service's resolver (its name servers), within the post's
    // one deadline.
    std::string address_text;
    asio::error_code parse_error;
    asio::ip::address_v4 address;
    if (resolve(host, wait_ms, monitor != nullptr ? &monitor->stop : nullptr, &address_text)) address = asio::ip::make_address_v4(address_text, parse_error);
    if (address_text.empty() || parse_error || monotonicTimeMs() >= deadline ||
        (monitor != nullptr && monitor->stop.load())) {
      return LogPostResult{-1, "unknown error", ""};
    }
    exchange.openAddress(address, GetLogServicePort());
  } else {
    exchange.open(host, GetLogServicePort());
  }

  while (!exchange.done() && monotonicTimeMs() < deadline &&
         !(monitor != nullptr && monitor->stop.load())) {
    io.run_for(kWaitSlice);
    if (io.stopped()) break;  // nothing left to wait for
  }
  exchange.close();
  // Let the cancelled handlers run so nothing is left pointing into the exchange.
  io.restart();
  io.poll();

  if (exchange.response().empty()) return LogPostResult{-1, "unknown error", ""};
  // Only a whole answer counts: one cut by the deadline, a stop or the bounds is a failure.
  if (!LogResponseIsWhole(exchange.response())) return LogPostResult{-1, "not valid http response", ""};
  return CheckLogResponse(exchange.response());
}

}  // namespace Kiv
