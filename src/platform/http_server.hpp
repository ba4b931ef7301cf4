#pragma once
// HTTP/1.1 server shared by both daemons: exact-path routes, one coroutine per
// connection on a small thread pool, keep-alive, bounded request bodies. HEAD
// gets the headers of the GET without its body. Accepted connections carry
// TCP keep-alive, so a peer that vanishes without closing (a crashed host, a
// dropped NAT entry) frees its connection within about a minute; one that
// stays connected but sends nothing, or trickles a head, is closed at its
// deadline (ServerOptions). A Transfer-Encoding whose last coding is not
// chunked leaves the body's end unknown: 400 and a close.

#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

/// A handler does no I/O: it reads the request and fills the response. The
/// response starts as 200 with no headers and an empty body; the server adds
/// Content-Length, Date and the connection headers, and a
/// "text/plain; charset=utf-8" Content-Type when the body is not empty and the
/// handler set none.
using Handler = std::function<void(const Request&, Response&)>;

/// Fills `res` with `status`, "text/plain; charset=utf-8", nosniff and the
/// message followed by a line feed.
void writeError(Response& res, bhttp::status status, std::string_view message);

/// The reply every unknown path gets: 404 "404 page not found\n".
void writeNotFound(Response& res);

/// The first value of `key` in the query string of a request target, decoded
/// ("+" is a blank, %XX a byte); pairs with a ";" or a bad escape are skipped.
/// nullopt when the key is absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view key);

/// The address (without port) of the peer whose request the calling handler
/// is answering, e.g. "127.0.0.1" or "::1"; empty outside a handler and in
/// Server::dispatch.
std::string_view peerAddress();

struct ServerOptions {
  std::size_t bodyLimit = 1 << 20;  ///< larger bodies get 413
  unsigned threads = 0;             ///< 0: one per core, at least 2
  /// A request head must be complete this long after its first byte arrived;
  /// a slow sender (one header byte every few seconds) is closed then.
  std::chrono::milliseconds headTimeout{10000};
  /// How long a connection may sit without a request under way (before its
  /// first byte, between kept-alive requests), and the bound on reading a
  /// body and on writing a reply.
  std::chrono::milliseconds idleTimeout{60000};
  /// Receives the server's own diagnostics (a failing accept, at most one
  /// line a second); none when empty.
  std::function<void(std::string_view)> errorLog = {};
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Routes match the request path (the target before any "?") exactly.
  /// Register before serve().
  void handle(std::string path, Handler handler);

  /// Opens the listening socket. `address` is "host:port"; an empty host
  /// (":8085") means every local address, IPv6 and IPv4. Port 0 picks a free
  /// port. Returns an empty text or the error, e.g.
  /// "listen tcp :8085: bind: address already in use".
  std::string listen(const std::string& address);

  /// The bound port, after a successful listen().
  std::uint16_t port() const;

  /// Serves until stop() or a fatal accept failure; returns the error text, or
  /// an empty text after stop().
  std::string serve();

  /// listen() then serve(); returns only with an error text.
  std::string listenAndServe(const std::string& address);

  /// Ends serve() from any thread; open connections are closed.
  void stop();

  /// Answers one request without sockets (routing included); for tests.
  Response dispatch(const Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
