// Upload type 3: cpp-httplib's client to the cached address.
#include <httplib.h>

#include <ctime>

#include "foundation/log_upload_transport.h"

namespace Kiv {

LogPostResult PostLogGroupOverHttpLibrary(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                          const LogPostOption* option) {
  const std::string host = LogServiceHost(target);
  std::string address;
  if (!LookupLogHost(host, &address)) return LogPostResult{-1, "dns resolve error", ""};

  httplib::Client client(address, GetLogServicePort());
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  client.set_write_timeout(0, 500000);
  client.set_keep_alive(false);

  httplib::Headers headers;
  for (LogHeader& header : BuildLogHeaders(target, buffer, option, time(nullptr), false)) {
    // The library writes these two itself (from the body and its content type); given here too,
    // they would go out twice.
    if (header.name == "Content-Type" || header.name == "Content-Length") continue;
    headers.emplace(std::move(header.name), std::move(header.value));
  }
  httplib::Result response =
      client.Post(LogServicePath(target).c_str(), headers, reinterpret_cast<const char*>(buffer.data),
                  buffer.length, kLogContentType);
  if (!response) {
    if (response.error() == httplib::Error::Connection) ForgetLogHost(host);
    return LogPostResult{-1, "unknown", ""};
  }
  // A status other than 200 is the service's own verdict: keep it.
  if (response->status != 200) return LogPostResult{response->status, "unknown", ""};
  if (!response->has_header("x-log-requestid")) return LogPostResult{-1, "unknown", ""};
  return LogPostResult{200, response->body, response->get_header_value("x-log-requestid")};
}

}  // namespace Kiv
