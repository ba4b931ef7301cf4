#pragma once
// HTTP client on libcurl: one whole-exchange time-out per request, http and
// https only, redirects followed when asked (at most 10).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  ///< connect, redirects and body together
  bool followRedirects = true;
  std::vector<std::string> headers;  ///< "Name: value"
  /// Larger bodies are cut off and reported as a body error, so a broken
  /// peer cannot fill the memory.
  std::size_t maxBody = 64u << 20;
};

struct ClientResponse {
  /// Set when no response arrived: names the method and the address, e.g.
  /// `Get "http://h/x": Couldn't connect to server`.
  std::string error;
  long status = 0;
  std::string body;
  /// Set when the status line arrived but the body could not be read whole.
  std::string bodyError;
  /// Seconds named by a Retry-After header (a delay or a date); -1 without one.
  std::int64_t retryAfterSeconds = -1;
};

/// Checks that `url` is an absolute URL with a scheme and a host, as a request
/// needs it (any scheme: an unsupported one fails when sent). Returns "" or
/// the error, e.g. `parse "x": Bad scheme`.
std::string checkUrl(const std::string& url);

ClientResponse get(const std::string& url, const ClientOptions& options = {});
ClientResponse post(const std::string& url, const std::string& contentType, const std::string& body,
                    const ClientOptions& options = {});
/// DELETE without a body.
ClientResponse del(const std::string& url, const ClientOptions& options = {});

}  // namespace platform::http
