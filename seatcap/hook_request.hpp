#pragma once
// The callback body the media server posts on a start or a stop.

#include <string>
#include <string_view>

namespace seatcap {

/// The members of the callback body this service reads; all are texts.
struct HookRequest {
  std::string Action;    ///< "action": not used, the route tells start from stop
  std::string ClientID;  ///< "client_id"
  std::string IP;        ///< "ip": not used
  std::string Vhost;     ///< "vhost"
  std::string App;       ///< "app"
  std::string Stream;    ///< "stream"
  /// "server_id" and "service_id": the SRS server, kept across its
  /// restarts, and its run, new at each start.
  std::string ServerID;
  std::string ServiceID;
  /// "stream_url": "/app/stream" as SRS resolved it, whatever the player
  /// spelled (demo.x and demo. reach the stream demo).
  std::string StreamUrl;
  /// "param": the player's query as SRS passed it on, "?token=abc&user=1".
  std::string Param;
};

/// Reads the first JSON value of `body` into `out` and ignores what follows.
/// The value must be an object (or null, read as an object without members).
/// A member key matches exactly, else without regard to letter case; when a
/// key occurs twice the later wins; a null member leaves the text as it was;
/// other members are skipped. A member of the ten holding anything but a
/// text or null, malformed JSON, invalid UTF-8 or nesting deeper than 10000
/// fail. Returns "" or the reason.
std::string decodeHookRequest(std::string_view body, HookRequest& out);

/// The value of `key` in a player's query (a leading "?" is skipped; pairs
/// part at "&"; names and values percent-decoded, "+" a blank). The first
/// pair whose name is `key` wins; false when none is, when that value is
/// empty or malformed, or when `key` is empty.
bool paramValue(std::string_view param, std::string_view key, std::string& out);

}  // namespace seatcap
