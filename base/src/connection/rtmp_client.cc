#include "connection/rtmp_client.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// Read in pieces of this size; one piece holds many audio messages.
constexpr size_t kReadPiece = 16384;
// TCP connection, handshake, connect command, play.
constexpr int kOpenSteps = 4;
// Nothing but RTMP over plain TCP, whatever the URL says.
constexpr char kProtocols[] = "rtmp,tcp";

int64_t nowMs() { return static_cast<int64_t>(monotonicTimeMs()); }

std::string describe(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof(text));
  return text;
}

// The RTMP and TCP layers' lines go to the system's logger; every other user of the library in the
// process keeps the library's own output.
void routeLibraryLog(void* context, int level, const char* format, va_list args) {
  const AVClass* type = context != nullptr ? *static_cast<AVClass**>(context) : nullptr;
  const char* name = type != nullptr ? type->class_name : nullptr;
  const bool ours = name != nullptr && (strcmp(name, "URLContext") == 0 || strcmp(name, "rtmp") == 0 ||
                                         strcmp(name, "tcp") == 0 || strcmp(name, "AVIOContext") == 0);
  if (!ours) {
    av_log_default_callback(context, level, format, args);
    return;
  }
  if (level > AV_LOG_INFO) return;
  char line[1024];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(line, sizeof(line), format, copy);
  va_end(copy);
  size_t n = strnlen(line, sizeof(line));
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n == 0) return;
  // A hostile or broken server is the puller's to report; the library's view of it stays a warning.
  if (level <= AV_LOG_WARNING) {
    kiv_warning_ext("libavformat: %s", line);
  } else {
    kiv_info_ext("libavformat: %s", line);
  }
}

bool isRtmpUrl(const std::string& url) {
  constexpr char kScheme[] = "rtmp://";
  constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
  if (url.size() <= kSchemeLength) return false;
  for (size_t i = 0; i < kSchemeLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  // A host, then the application.
  const size_t slash = url.find('/', kSchemeLength);
  if (slash == kSchemeLength || slash == std::string::npos) return false;
  // Control characters would end up in the connect command.
  return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

RtmpClient::RtmpClient() = default;

RtmpClient::~RtmpClient() {
  if (io_ != nullptr) {
    // Closing says goodbye to the server; that may not wait longer than any other call.
    setDeadline(timeoutMs_);
    avio_closep(&io_);
  }
}

int RtmpClient::interruptCallback(void* self) {
  auto* client = static_cast<RtmpClient*>(self);
  if (client->interrupted_.load()) return 1;
  const int64_t deadline = client->deadlineMs_.load();
  if (deadline == 0 || nowMs() < deadline) return 0;
  client->timedOut_.store(true);
  return 1;
}

void RtmpClient::setDeadline(int ms) {
  timedOut_.store(false);
  deadlineMs_.store(nowMs() + std::max(ms, 1));
}

bool RtmpClient::create(const std::string& url) {
  if (!url_.empty() || !isRtmpUrl(url)) return false;
  url_ = url;
  return true;
}

bool RtmpClient::setTimeouts(int timeoutMs, int silenceMs) {
  if (url_.empty() || timeoutMs < 1 || silenceMs < 1) return false;
  timeoutMs_ = timeoutMs;
  openMs_ = std::max(timeoutMs > INT32_MAX / kOpenSteps ? INT32_MAX : timeoutMs * kOpenSteps, silenceMs);
  return true;
}

bool RtmpClient::handshake() {
  if (url_.empty() || io_ != nullptr || open_ || interrupted_.load()) return false;
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] {
    avformat_network_init();
    av_log_set_callback(routeLibraryLog);
  });
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocols, 0);
  av_dict_set(&options, "rtmp_live", "live", 0);
  av_dict_set(&options, "tcp_nodelay", "1", 0);
  const AVIOInterruptCB callback = {&RtmpClient::interruptCallback, this};
  setDeadline(openMs_);
  const int result = avio_open2(&io_, url_.c_str(), AVIO_FLAG_READ, &callback, &options);
  av_dict_free(&options);
  if (result < 0 || io_ == nullptr) {
    io_ = nullptr;
    if (!interrupted_.load()) kiv_warning_ext("kiv stream open: %s", describe(result).c_str());
    return false;
  }
  input_ = std::make_unique<uint8_t[]>(kReadPiece);
  open_ = !interrupted_.load();
  return open_;
}

bool RtmpClient::connectApp() { return open_ && !interrupted_.load(); }

bool RtmpClient::playStream() { return open_ && !interrupted_.load(); }

bool RtmpClient::readMessage(Message* out) {
  if (!open_ || broken_ || out == nullptr || interrupted_.load()) return false;
  setDeadline(timeoutMs_);
  for (;;) {
    FlvTagReader::Tag tag;
    switch (reader_.next(&pending_, &pendingSize_, &tag)) {
      case FlvTagReader::Result::kTag:
        out->type = tag.type;
        out->data = tag.data;
        out->size = static_cast<int>(std::min<size_t>(tag.size, INT32_MAX));
        return true;
      case FlvTagReader::Result::kBad:
        kiv_warning_ext("kiv stream is not a valid FLV stream");
        broken_ = true;
        return false;
      case FlvTagReader::Result::kNeedMore:
        break;
    }
    if (interrupted_.load()) return false;
    // A failed read ends the context's stream; the next read may try again.
    io_->eof_reached = 0;
    io_->error = 0;
    const int got = avio_read_partial(io_, input_.get(), static_cast<int>(kReadPiece));
    if (got <= 0) {
      // Only a read that ran out of time may be tried again: after anything else (the server closed
      // the connection, the chunk stream made no sense) nothing more can come in step.
      if (!timedOut_.load()) broken_ = true;
      return false;
    }
    pending_ = input_.get();
    pendingSize_ = static_cast<size_t>(got);
  }
}

void RtmpClient::interrupt() { interrupted_.store(true); }

}  // namespace Kiv
