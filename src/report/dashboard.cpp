// The dashboard page: built into the program from dashboard.html, and the
// policy that lets exactly its own script and style run.

#include "report/metrics.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace tavro::report {

// Generated at build time from dashboard.html.
extern const char kDashboardPage[];
extern const std::size_t kDashboardPageSize;

namespace {

// 'sha256-<base64>' of the text between the first `open` and the next
// `close` tag; inline code is allowed by its digest rather than by
// 'unsafe-inline', so nothing injected into the page could run.
std::string inlineDigest(std::string_view page, std::string_view open, std::string_view close) {
  auto from = page.find(open);
  if (from == std::string_view::npos) return "'none'";
  from += open.size();
  auto to = page.find(close, from);
  std::string_view code = page.substr(from, to - from);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(code.data(), code.size(), digest, &size, EVP_sha256(), nullptr);
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

}  // namespace

std::string_view dashboardPage() {
  return {kDashboardPage, kDashboardPageSize};
}

const std::string& dashboardPolicy() {
  static const std::string& policy = *new std::string(
      "default-src 'none'; script-src " + inlineDigest(dashboardPage(), "<script>", "</script>") +
      "; style-src " + inlineDigest(dashboardPage(), "<style>", "</style>") +
      "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'");
  return policy;
}

}  // namespace tavro::report
