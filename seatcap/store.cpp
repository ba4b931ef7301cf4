/*
 * Builds the text the admission store works with: the stream and client keys, the short id that
 * stands for a viewer's token, and the log lines for starts and stops. A start line is made in two
 * steps, the escaped names first and the verdict after them, so the costly part can be done before
 * a lock is taken. The functions share no state; the line builders append to the caller's buffer.
 */
#include "store.hpp"

#include "platform/logsafe.hpp"

#include <fmt/format.h>

#include <iterator>

namespace seatcap {

using platform::logsafe::safe;

void appendStartLine(std::string& out, const Seat& seat, const StartResult& r, std::int64_t cap) {
  appendStartLine(out, startLineNames(seat), r, cap);
}

std::string startLineNames(const Seat& seat) {
  // One formatting pass: the viewer's part is plain hex, never escaped.
  std::string names;
  if (seat.token.empty())
    fmt::format_to(std::back_inserter(names), "stream={} client={} ", safe(seat.stream),
                   safe(seat.client));
  else
    fmt::format_to(std::back_inserter(names), "stream={} client={} viewer={} ", safe(seat.stream),
                   safe(seat.client), tokenShown(seat.token));
  return names;
}

std::string tokenId(std::string_view token) {
  std::uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned, so those above 127 do not sign-extend into the high bits. An
  // empty token still hashes to a full id, so callers must test for "no viewer" beforehand.
  for (unsigned char c : token) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // 15 digits fit a short text's own buffer: no allocation per start.
  std::string id(15, '0');
  // Fills from the right, lowest four bits first, keeping leading zeros: a hash ending in hex a3
  // gives an id ending in "a3".
  for (int i = 14; i >= 0; --i, h >>= 4) id[static_cast<std::size_t>(i)] = kHex[h & 15];
  return id;
}

std::string_view tokenShown(std::string_view id) {
  // The result points into the caller's id and must not outlive it.
  return id.substr(0, 8);
}

void appendStartLine(std::string& out, std::string_view names, const StartResult& r,
                     std::int64_t cap) {
  auto to = std::back_inserter(out);
  switch (r.verdict) {
    // `names` ends in a space, so the formats put none before the next field.
    case Verdict::Repeated:
      fmt::format_to(to, "on_start repeat: {}count={}\n", names, r.count);
      return;
    case Verdict::Admitted:
      fmt::format_to(to, "on_start ok: {}count={}\n", names, r.count);
      return;
    case Verdict::Refused:
      if (r.byToken) {
        fmt::format_to(to, "on_start reject: {}viewer_sessions={} max_per_viewer={}\n", names,
                       r.count, cap);
        return;
      }
      fmt::format_to(to, "on_start reject: {}current={} max={}\n", names, r.count, cap);
      return;
    // Nothing was decided, so `out` stays as it was.
    case Verdict::Unavailable:
      return;
  }
}

void appendStopLine(std::string& out, const Seat& seat, std::int64_t count) {
  fmt::format_to(std::back_inserter(out), "on_stop cleanup: stream={} client={} count={}\n",
                 safe(seat.stream), safe(seat.client), count);
}

std::string streamKey(const HookRequest& req) {
  std::string key;
  // The 2 is for the slashes: "v", "live" and "cam" make "v/live/cam", 8 + 2 characters.
  key.reserve(req.Vhost.size() + req.App.size() + req.Stream.size() + 2);
  key.append(req.Vhost).append(1, '/').append(req.App).append(1, '/').append(req.Stream);
  return key;
}

std::string makeCidKey(std::string_view streamKey, std::string_view clientID) {
  std::string key;
  key.reserve(streamKey.size() + clientID.size() + 1);
  key.append(streamKey).append(1, '|').append(clientID);
  return key;
}

}  // namespace seatcap
