#pragma once
// HTTP/1.1 server shared by both daemons: exact-path and subtree routes, one
// coroutine per connection on a small thread pool, keep-alive, bounded
// request bodies. HEAD gets the headers of the GET without its body. Accepted connections carry
// TCP keep-alive, so a peer that vanishes without closing (a crashed host, a
// dropped NAT entry) frees its connection within about a minute; one that
// stays connected but sends nothing, or trickles a head, is closed at its
// deadline (ServerOptions). A Transfer-Encoding whose last coding is not
// chunked leaves the body's end unknown: 400 and a close. Every limit is
// answered, never thrown: a field line over 8 KiB or a head over 64 KiB gets
// 431 and a close, a body over its limit 413 and a close, and a handler that
// throws 500 and one line through ServerOptions::errorLog. A target in
// absolute form ("http://host/metrics") is served as its path, as RFC 9112
// asks of a server; "Expect: 100-continue" gets its interim 100 once the head
// is accepted, any other expectation 417. Optionally TLS (1.2 and 1.3 only),
// with the certificate replaceable while serving; connections are capped
// below the descriptor limit, so that a flood of them cannot take the
// descriptors the rest of the daemon needs.

#include "platform/sdnotify.hpp"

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

/// The reply of an asynchronous handler. send() may be called from any
/// thread, once; the connection's event loop takes the reply up from there,
/// finishing it as it finishes a Handler's. A Replier whose last copy goes
/// without a send answers 500, so a lost completion cannot hang a client.
class Replier {
 public:
  Replier() = default;
  /// A fresh 200 reply of the request's HTTP version, to fill and send.
  Response response() const;
  void send(Response res) const;

  struct State;
  explicit Replier(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

/// A handler that answers later: it must not wait on anything itself, but
/// hands the work on and sends the reply when it is done. The request lives
/// only for the call; copy what the work needs.
using AsyncHandler = std::function<void(const Request&, Replier)>;

/// Fills `res` with `status`, "text/plain; charset=utf-8", nosniff and the
/// message followed by a line feed.
void writeError(Response& res, bhttp::status status, std::string_view message);

/// The reply every unknown path gets: 404 "404 page not found\n".
void writeNotFound(Response& res);

/// The first value of `key` in the query string of a request target, decoded
/// ("+" is a blank, %XX a byte); pairs with a ";" or a bad escape are skipped.
/// nullopt when the key is absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view key);

/// Limits of one request. Beast's field list throws on a field of 64 KiB;
/// these stay well below that, as nginx's defaults do.
struct RequestLimits {
  /// One field line, "name: value"; also the request line. Larger: 431.
  std::size_t fieldLimit = 8 * 1024;
  /// The whole head, request line to blank line. Larger: 431.
  std::size_t headLimit = 64 * 1024;
  /// The body, declared or read (chunked). Larger: 413.
  std::uint64_t bodyLimit = 1 << 20;
};

/// Where the reading of one request stands.
enum class ReadState {
  More,               ///< a whole request needs more bytes
  Done,               ///< the request is whole
  BadRequest,         ///< malformed, or its body's end is unknown: 400
  HeadTooLarge,       ///< the request line, a field or the head over its limit: 431
  BodyTooLarge,       ///< the body over its limit: 413
  ExpectationFailed,  ///< an Expect other than 100-continue: 417
};

/// The request head and framing exactly as the server reads them, from bytes
/// in memory, so that they can be checked without sockets. One parser per
/// request; the server feeds it what it has read and reads more on More.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits);

  /// Parses what it can of `bytes`: the bytes of this request not yet used,
  /// from the first unused one (a former call's unused bytes come again,
  /// followed by new ones). Sets `used` to the bytes taken. On Done the bytes
  /// after `used` belong to the next request; any other state but More ends
  /// the connection after its answer.
  ReadState feed(std::string_view bytes, std::size_t& used);

  /// The request read so far; whole after Done.
  Request& get() { return msg_; }

  /// Whether the client waits for "100 Continue" before it sends the body:
  /// an HTTP/1.1 head with "Expect: 100-continue", once the head is read.
  bool expectsContinue() const { return expectsContinue_; }

 private:
  void on_request_impl(bhttp::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  ReadState headState(const boost::beast::error_code& ec, std::size_t unused);

  Request msg_;
  std::size_t fieldLimit_;
  std::size_t headLimit_;
  std::size_t headBytes_ = 0;  // bytes of the head taken so far
  bool headChecked_ = false;
  bool overLimit_ = false;  // set by a callback that refused a line
  bool expectsContinue_ = false;
  bool expectsOther_ = false;  // an expectation this server cannot meet
};

/// The origin form (path and query) of a request target in absolute form
/// ("http://host:1/p?q" gives "/p?q", "http://host" gives "/"); any other
/// target unchanged.
std::string originForm(std::string_view target);

/// The token a request carries: "Authorization: Bearer <it>" (the scheme in
/// any letter case), else the query's "token"; nullopt with neither.
std::optional<std::string> requestToken(const Request& req);

/// Answers 401 with "WWW-Authenticate: Bearer" and "401 Unauthorized".
void writeUnauthorized(Response& res);

/// The status that answers a refused request (any ReadState but More and Done).
bhttp::status refusalStatus(ReadState state);

/// The address (without port) of the peer whose request the calling handler
/// is answering, e.g. "127.0.0.1" or "::1"; empty outside a handler and in
/// Server::dispatch.
std::string_view peerAddress();

struct ServerOptions {
  std::size_t bodyLimit = 1 << 20;  ///< larger bodies get 413
  /// Field line and head limits (RequestLimits); larger heads get 431. The
  /// field limit is held at most 65,535, below what the field list takes.
  std::size_t fieldLimit = 8 * 1024;
  std::size_t headLimit = 64 * 1024;
  unsigned threads = 0;  ///< 0: one per core it may run on, at least 2
  /// A request head must be complete this long after its first byte arrived;
  /// a slow sender (one header byte every few seconds) is closed then.
  std::chrono::milliseconds headTimeout{10000};
  /// How long a connection may sit without a request under way (before its
  /// first byte, between kept-alive requests), and the bound on reading a
  /// body and on writing a reply.
  std::chrono::milliseconds idleTimeout{60000};
  /// Receives the server's own diagnostics, one line each: a failing accept
  /// (at most one line a second), a handler's exception (the route and the
  /// exception's text, control bytes escaped), an exception that ended a
  /// connection or left an event loop, connections closed over the cap (at
  /// most one line a second, with their count). None when empty.
  std::function<void(std::string_view)> errorLog = {};
  /// Connections open at once. One more is closed as soon as it is
  /// accepted. The cap in force is also kept `reserveDescriptors` below the
  /// process's descriptor limit (half of it when the limit is smaller than
  /// twice the reserve): what the daemon does besides serving (its polls,
  /// posts, logs, children) keeps descriptors whatever a flood of
  /// connections holds. 0: the descriptor bound alone.
  std::size_t maxConnections = 4096;
  std::size_t reserveDescriptors = 1024;
  /// Runs before routing on every request, known path or not; false when it
  /// has answered the request itself (a refusal), and no handler runs.
  std::function<bool(const Request&, Response&)> gate = {};
};

/// Connections over every server of this process (each daemon runs one).
struct ConnectionFigures {
  std::uint64_t open = 0;     ///< open now
  std::uint64_t refused = 0;  ///< closed at accept over the cap, since start
};
ConnectionFigures connectionFigures();

/// Whether `address` is one listen() can take ("host:port", "[v6]:port",
/// ":port"): "" or why not, e.g. "listen tcp :99999: invalid port".
std::string checkListenAddress(const std::string& address);

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Routes match the request path (the target before any "?") exactly.
  /// Register before serve().
  void handle(std::string path, Handler handler);
  /// The same for a handler that answers later; the connection waits for
  /// its reply without holding its event loop.
  void handleAsync(std::string path, AsyncHandler handler);
  /// Routes for `prefix` (ending in "/") and every path below it, e.g.
  /// "/api/v1/streams/" for "/api/v1/streams/live/demo"; an exact route
  /// wins over them, and the longest prefix over a shorter one.
  void handleBelow(std::string prefix, Handler handler);
  void handleAsyncBelow(std::string prefix, AsyncHandler handler);

  /// Opens the listening socket. `address` is "host:port"; an empty host
  /// (":8085") means every local address, IPv6 and IPv4. Port 0 picks a free
  /// port. Returns an empty text or the error, e.g.
  /// "listen tcp :8085: bind: address already in use".
  std::string listen(const std::string& address);

  /// The bound port, after a successful listen().
  std::uint16_t port() const;

  /// Serves TLS (1.2 or 1.3) with the PEM certificate chain and private key
  /// of these files from the next connection on, or plain HTTP when both are
  /// empty. Connections under way keep what they began with. Returns "" or
  /// why the files cannot serve, and then changes nothing. Any thread.
  std::string setTls(const std::string& certFile, const std::string& keyFile);

  /// Changes ServerOptions::maxConnections while serving. Any thread.
  void setMaxConnections(std::size_t n);

  /// The cap in force: maxConnections, kept below the descriptor limit.
  std::size_t connectionLimit() const;

  /// Serves until stop() or a fatal accept failure; returns the error text, or
  /// an empty text after stop(). Every event loop's thread is made here; when
  /// one cannot be had nothing is served and the error says so.
  std::string serve();

  /// listen() then serve(); returns only with an error text.
  std::string listenAndServe(const std::string& address);

  /// The least recent time at which one of the server's event loops was
  /// free (each is at least once a second while it serves); a loop held up
  /// by a handler falls behind. From any thread.
  platform::sdnotify::TimePoint oldestLoopBeat() const;

  /// Ends serve() from any thread; open connections are closed.
  void stop();

  /// Answers one request without sockets (routing included); for tests. An
  /// asynchronous route is waited for on the calling thread.
  Response dispatch(const Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
