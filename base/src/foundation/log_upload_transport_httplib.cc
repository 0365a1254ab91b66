// Upload type 3: cpp-httplib's client to the cached address. The library's time-outs apply per read,
// so a watcher ends the exchange at one overall deadline, when the sender is stopped, or once the
// answer grows past what the service ever sends.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/log_upload_transport.h"

namespace Kiv {

uint64_t LogSocketBytesReceived(int fd);

namespace {

// Stops `client` when the post outlives its deadline, the sender stops, or the socket has received
// more than a bounded answer can be.
class ExchangeWatcher {
 public:
  ExchangeWatcher(httplib::Client& client, const LogSenderMonitor* monitor, std::chrono::milliseconds budget,
                  const std::atomic<int>& socket)
      : client_(client), monitor_(monitor), deadline_(std::chrono::steady_clock::now() + budget), socket_(socket) {
    thread_ = std::thread([this] { run(); });
  }
  ~ExchangeWatcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ExchangeWatcher(const ExchangeWatcher&) = delete;
  ExchangeWatcher& operator=(const ExchangeWatcher&) = delete;

  bool stopped() const { return stopped_.load(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      const bool over = std::chrono::steady_clock::now() >= deadline_ ||
                        (monitor_ != nullptr && monitor_->stop.load()) ||
                        LogSocketBytesReceived(socket_.load()) > kLogMaxResponseHeader + kLogMaxResponseBody;
      if (over) {
        stopped_.store(true);
        // Repeated until the exchange returns: a stop before the socket exists has nothing to close.
        client_.stop();
      }
      wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  httplib::Client& client_;
  const LogSenderMonitor* monitor_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::atomic<int>& socket_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace

LogPostResult PostLogGroupOverHttpLibrary(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                          const LogPostOption* option, const LogSenderMonitor* monitor) {
  const std::string host = LogServiceHost(target);
  std::string address;
  if (!LookupLogHost(host, &address)) return LogPostResult{-1, "dns resolve error", ""};

  httplib::Client client(address, GetLogServicePort());
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  client.set_write_timeout(0, 500000);
  client.set_keep_alive(false);
  std::atomic<int> socket{-1};
  client.set_socket_options([&socket](socket_t sock) { socket.store(static_cast<int>(sock)); });

  httplib::Request request;
  request.method = "POST";
  request.path = LogServicePath(target);
  for (LogHeader& header : BuildLogHeaders(target, buffer, option, time(nullptr), false)) {
    // The library writes the length itself from the body; given here too, it would go out twice.
    if (header.name == "Content-Length") continue;
    request.headers.emplace(std::move(header.name), std::move(header.value));
  }
  request.body.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
  std::string body;
  bool body_too_long = false;
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    if (body.size() + length > kLogMaxResponseBody) {
      body_too_long = true;
      return false;
    }
    body.append(data, length);
    return true;
  };

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  bool stopped = false;
  {
    ExchangeWatcher watcher(client, monitor, std::chrono::milliseconds(LogPostWaitMs(option)), socket);
    sent = client.send(request, response, error);
    stopped = watcher.stopped();
  }
  // Only a whole answer counts: one cut by the watcher or the body bound is a failure.
  if (!sent || stopped || body_too_long) {
    if (!sent && error == httplib::Error::Connection) ForgetLogHost(host);
    return LogPostResult{-1, "unknown", ""};
  }
  if (response.status != 200) {
    LogPostResult refused{-1, "unknown", ""};
    refused.service_status = std::max(response.status, 0);
    return refused;
  }
  if (!response.has_header("x-log-requestid")) return LogPostResult{-1, "unknown", ""};
  return LogPostResult{200, body, response.get_header_value("x-log-requestid")};
}

}  // namespace Kiv
