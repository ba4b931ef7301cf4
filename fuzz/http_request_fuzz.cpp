// The request head and framing exactly as the HTTP server reads them: the
// input's bytes arrive in pieces, as reads deliver them, and every request
// they hold is read in turn, as on a kept-alive connection.
//
// The first byte sets the read size (its low six bits; 0: all at once) and
// whether the limits are the server's own or small ones that bytes of a
// fuzzed size can pass (its bit 0x40).

#include "platform/http_server.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] & 0x3F;
  RequestLimits limits;
  if (data[0] & 0x40) limits = RequestLimits{.fieldLimit = 64, .headLimit = 256, .bodyLimit = 128};
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (piece == 0) piece = in.size() + 1;

  std::string buffer;  // read but not yet used, as the server's own buffer
  std::size_t at = 0;
  for (;;) {
    RequestParser parser(limits);
    ReadState state = ReadState::More;
    for (;;) {
      if (!buffer.empty()) {
        std::size_t used = 0;
        state = parser.feed(buffer, used);
        if (used > buffer.size()) __builtin_trap();
        buffer.erase(0, used);
        if (state != ReadState::More) break;
      }
      if (at == in.size()) return 0;  // the peer closed
      std::size_t n = std::min(piece, in.size() - at);
      buffer.append(in.substr(at, n));
      at += n;
    }
    if (state != ReadState::Done) {
      // Refused: answered, and the connection ends.
      (void)refusalStatus(state);
      return 0;
    }
    const Request& req = parser.get();
    if (req.body().size() > limits.bodyLimit) __builtin_trap();
    for (const auto& f : req)
      if (f.name_string().size() + 2 + f.value().size() > limits.fieldLimit) __builtin_trap();
    // An absolute-form target was served as its path: what the routes see
    // never names a scheme.
    std::string_view target = req.target();
    if (target.starts_with("http://") || target.starts_with("https://") ||
        target.starts_with("HTTP://"))
      __builtin_trap();
    // What every route and the token check read of a request.
    (void)req.keep_alive();
    (void)queryValue(req.target(), "id");
    (void)requestToken(req);
    (void)parser.expectsContinue();
    if (!req.keep_alive()) return 0;
  }
}
