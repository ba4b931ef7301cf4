/*
 * Makes blocking HTTP requests through libcurl. The public calls funnel into perform, which sets
 * up a new handle for each request, gathers the body through a size-limited callback and sorts the
 * outcome three ways: `error` when there is no usable response, a status with `bodyError` when the
 * body broke off, or a status alone. The URL check only parses and sends nothing.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace platform::http {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct BodySink {
  std::string* body;
  std::size_t max;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // With a limit of 10 and 8 bytes held, a chunk of 3 is refused whole and the body stays at 8; a
  // chunk of 2 still fits.
  if (sink->body->size() + size * n > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

ClientResponse perform(const char* method, const std::string& url, const std::string* contentType,
                       const std::string* body, const ClientOptions& options) {
  // A function-local static, so curl's global setup runs once, at the first request, even when
  // several threads arrive together.
  static CurlGlobal global;
  ClientResponse r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.error = std::string(method) + " \"" + url + "\": curl init failed";
    return r;
  }
  // Zeroed so that an empty buffer later means curl gave no detail, and the generic text for the
  // code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which is not safe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Bounds the whole transfer, not just the connect; curl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  BodySink sink{&r.body, options.maxBody};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  struct curl_slist* hdrs = nullptr;
  for (const auto& h : options.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so the body must outlive the transfer. The explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    hdrs = curl_slist_append(hdrs, ("Content-Type: " + *contentType).c_str());
    // No "Expect: 100-continue" round trip for small bodies.
    hdrs = curl_slist_append(hdrs, "Expect:");
  }
  // The method names are spelled for the error texts; this maps one to the verb sent on the wire.
  if (std::string_view(method) == "Delete") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  // Freed only now, because curl reads the list during the transfer.
  curl_slist_free_all(hdrs);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0)
    r.retryAfterSeconds = static_cast<std::int64_t>(retryAfter);
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Curl itself would report just a write error here, so the real cause replaces its text.
  if (sink.overflow)
    why = "response body larger than " + std::to_string(options.maxBody) + " bytes";
  std::string prefix = std::string(method) + " \"" + url + "\": ";
  if (rc != CURLE_OK) {
    // A connection cut after a 200 keeps the status and the partial body, and so does a timeout
    // once a status is known. No status at all, or too many redirects, counts as a failed request
    // and drops the body.
    if (status == 0 || rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_OPERATION_TIMEDOUT) {
      if (status != 0 && rc == CURLE_OPERATION_TIMEDOUT) {
        r.status = status;
        r.bodyError = prefix + why;
        return r;
      }
      r.error = prefix + why;
      r.body.clear();
      return r;
    }
    r.status = status;
    r.bodyError = prefix + why;
    return r;
  }
  r.status = status;
  return r;
}

}  // namespace

std::string checkUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return "parse \"" + url + "\": out of memory";
  // The flag accepts schemes curl does not support, so a URL can pass here and still be refused by
  // perform, which takes http and https only.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return "parse \"" + url + "\": " + curl_url_strerror(rc);
  return "";
}

ClientResponse get(const std::string& url, const ClientOptions& options) {
  return perform("Get", url, nullptr, nullptr, options);
}

ClientResponse post(const std::string& url, const std::string& contentType, const std::string& body,
                    const ClientOptions& options) {
  return perform("Post", url, &contentType, &body, options);
}

ClientResponse del(const std::string& url, const ClientOptions& options) {
  return perform("Delete", url, nullptr, nullptr, options);
}

}  // namespace platform::http
