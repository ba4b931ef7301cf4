#pragma once
// HTTP client on libcurl: one whole-exchange time-out per request, http and
// https only, redirects followed when asked (at most 10).

#include <chrono>
#include <string>
#include <vector>

namespace platform::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  ///< connect, redirects and body together
  bool followRedirects = true;
  std::vector<std::string> headers;  ///< "Name: value"
};

struct ClientResponse {
  /// Set when no response arrived: names the method and the address, e.g.
  /// `Get "http://h/x": Couldn't connect to server`.
  std::string error;
  long status = 0;
  std::string body;
  /// Set when the status line arrived but the body could not be read whole.
  std::string bodyError;
};

ClientResponse get(const std::string& url, const ClientOptions& options = {});
ClientResponse post(const std::string& url, const std::string& contentType,
                    const std::string& body, const ClientOptions& options = {});

}  // namespace platform::http
