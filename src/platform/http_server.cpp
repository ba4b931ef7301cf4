#include "platform/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
// The handler runs synchronously on the thread that set this, so a
// thread-local names its peer without widening every handler's signature.
thread_local std::string currentPeer;
}  // namespace
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// TCP keep-alive of accepted connections: the first probe after 15 idle
// seconds, then one every 15 s; four unanswered probes drop the connection.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 15;
constexpr int kKeepAliveProbes = 4;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The first read of a request; a small request arrives whole in it.
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr auto kAcceptLogEvery = std::chrono::seconds(1);

void writeError(Response& res, bhttp::status status, std::string_view message) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body().push_back('\n');
}

void writeNotFound(Response& res) {
  writeError(res, bhttp::status::not_found, "404 page not found");
}

namespace {

// Query-string unescaping: "+" is a blank; false on a malformed escape.
bool unescapeQuery(std::string_view in, std::string& out) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string k, v;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!unescapeQuery(rawKey, k) || !unescapeQuery(rawValue, v)) continue;
    if (k == key) return v;
  }
  return std::nullopt;
}

namespace {

// The Date header changes once a second; formatting it per reply would cost
// more than the rest of a small reply. One cache per thread: no lock.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// The bytes Beast's serializer would send for a prepared response with a
// string body, built in one buffer so the reply goes out in one write. A reply
// to HEAD keeps the headers (Content-Length included) and leaves the body out:
// a body there would be read as the start of the next reply.
void serializeTo(std::string& out, const Response& res, bool withBody) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + res.version() / 10);
  out += '.';
  out += static_cast<char>('0' + res.version() % 10);
  out += ' ';
  out += std::to_string(res.result_int());
  out += ' ';
  out += res.reason();
  out += "\r\n";
  for (const auto& field : res) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  if (withBody) out += res.body();
}

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

void setConnectionOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Go-style lower-case error texts ("address already in use") read better in
// the one line an operator sees when the port is taken.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::unordered_map<std::string, Handler, PathHash, std::equal_to<>> routes;
  // One io_context per thread: a connection stays on one thread for its
  // whole life, so its handlers never contend for a shared scheduler. The
  // acceptor lives on the first and deals connections out in turn.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t nextContext = 0;  // used by the accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::string address;  // as given to listen(), for diagnostics
  std::atomic<bool> stopped{false};

  explicit Impl(ServerOptions o) : options(o) {
    for (int i = threadCount(o); i > 0; --i)
      contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  asio::io_context& io() { return *contexts.front(); }

  static int threadCount(const ServerOptions& o) {
    if (o.threads > 0) return static_cast<int>(o.threads);
    return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  }

  Response dispatch(const Request& req) const {
    Response res{bhttp::status::ok, req.version()};
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    auto it = routes.find(path);
    if (it == routes.end()) {
      writeNotFound(res);
      return res;
    }
    it->second(req, res);
    return res;
  }

  void finish(Response& res, bool keepAlive) {
    if (!res.body().empty() && res.find(bhttp::field::content_type) == res.end())
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, httpDate());
    res.keep_alive(keepAlive);
    res.prepare_payload();
  }

  // A connection's deadline, checked by its thread's sweep. Sessions and the
  // sweep of one io_context run on its one thread: no lock.
  struct Deadline {
    tcp::socket* socket;
    std::chrono::steady_clock::time_point at;
    bool expired = false;
    std::size_t slot = 0;  // index in its context's table
  };
  // One table per io_context, indexed like `contexts`.
  std::vector<std::vector<Deadline*>> deadlines;

  static std::chrono::steady_clock::time_point after(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
  }

  std::chrono::milliseconds sweepEvery() const {
    auto shortest = std::min(options.headTimeout, options.idleTimeout);
    return std::clamp(shortest / 5, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  }

  // Closes the connections past their deadline; the closed socket ends the
  // session's pending operation, and the session sees `expired`.
  asio::awaitable<void> sweep(std::size_t home) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(sweepEvery());
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec || stopped) co_return;
      auto now = std::chrono::steady_clock::now();
      for (Deadline* d : deadlines[home]) {
        if (d->expired || d->at > now) continue;
        d->expired = true;
        beast::error_code ignored;
        d->socket->close(ignored);
      }
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t home) {
    auto& table = deadlines[home];
    Deadline deadline{&socket, after(options.idleTimeout), false, table.size()};
    table.push_back(&deadline);
    co_await serveConnection(socket, deadline);
    table[deadline.slot] = table.back();
    table[deadline.slot]->slot = deadline.slot;
    table.pop_back();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> refuse(tcp::socket& socket, bhttp::status status, std::string_view text) {
    Response res{status, 11};
    writeError(res, status, text);
    finish(res, false);
    co_await bhttp::async_write(socket, res, kTuple);
  }

  asio::awaitable<void> serveConnection(tcp::socket& socket, Deadline& deadline) {
    beast::flat_buffer buffer;
    std::string out;
    for (;;) {
      deadline.at = after(options.idleTimeout);
      // Read straight away, even between requests of a kept-alive
      // connection: once a read has emptied the socket, the reactor waits for
      // readiness without trying the read again, whereas an explicit wait
      // for readability costs an epoll_ctl call on every request.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.bodyLimit);
      parser.header_limit(1 << 20);
      beast::error_code ec;
      // Beast parses a head only once it is whole, so the first byte is
      // awaited here: from it on, the head has its own shorter deadline.
      if (buffer.size() == 0) {
        auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kFirstRead), kTuple);
        ec = rec;
        if (!rec) buffer.commit(n);
      }
      if (!ec) {
        deadline.at = after(options.headTimeout);
        auto [rec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
        (void)n;
        ec = rec;
      }
      if (deadline.expired) co_return;
      if (!ec && parser.get().find(bhttp::field::transfer_encoding) != parser.get().end() &&
          !parser.chunked()) {
        // Beast would take the request as body-less and the body's bytes as
        // the next request: the smuggling shape RFC 9112 answers with 400.
        co_await refuse(socket, bhttp::status::bad_request, "400 Bad Request");
        co_return;
      }
      if (!ec && !parser.is_done()) {
        deadline.at = after(options.idleTimeout);
        auto [rec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        (void)n;
        ec = rec;
        if (deadline.expired) co_return;
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        co_return;
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          co_await refuse(socket, bhttp::status::payload_too_large, "http: request body too large");
        } else if (ec == bhttp::error::header_limit) {
          co_await refuse(socket, bhttp::status::request_header_fields_too_large,
                          "431 Request Header Fields Too Large");
        } else if (parser.got_some() || buffer.size() > 0) {
          co_await refuse(socket, bhttp::status::bad_request, "400 Bad Request");
        }
        co_return;
      }
      Request& req = parser.get();
      Response res;
      try {
        boost::system::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        auto address = peer.address();
        // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d.
        if (address.is_v6() && address.to_v6().is_v4_mapped())
          address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        currentPeer = pec ? std::string() : address.to_string();
        res = dispatch(req);
        currentPeer.clear();
      } catch (...) {
        currentPeer.clear();
        // A failing handler costs its own connection, never the daemon.
        co_return;
      }
      bool keepAlive = req.keep_alive();
      finish(res, keepAlive);
      serializeTo(out, res, req.method() != bhttp::verb::head);
      deadline.at = after(options.idleTimeout);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      (void)wn;
      if (wec || !keepAlive || deadline.expired) co_return;
    }
  }

  asio::awaitable<void> acceptLoop() {
    std::optional<std::chrono::steady_clock::time_point> lastLogged;
    // Made and run once while descriptors are plentiful: sanitizer builds
    // probe memory through a pipe when they first meet a type, and a pipe is
    // what cannot be had when accept fails for want of descriptors.
    asio::steady_timer retry(co_await asio::this_coro::executor);
    retry.expires_after(std::chrono::seconds(0));
    co_await retry.async_wait(kTuple);
    for (;;) {
      std::size_t homeIndex = nextContext++ % contexts.size();
      auto& home = *contexts[homeIndex];
      auto [ec, socket] = co_await acceptor->async_accept(home, kTuple);
      if (stopped) co_return;
      if (ec) {
        // Out of descriptors or a transient network error: wait and go on,
        // the listener itself is still good. Said at most once a second, as
        // it may fail thousands of times while descriptors stay short.
        if (ec == asio::error::operation_aborted) co_return;
        auto now = std::chrono::steady_clock::now();
        if (options.errorLog && (!lastLogged || now - *lastLogged >= kAcceptLogEvery)) {
          lastLogged = now;
          options.errorLog("http: Accept error: accept tcp " + address +
                           ": accept4: " + lowerFirst(ec.message()) + "; retrying in " +
                           std::to_string(kAcceptRetry.count()) + "ms");
        }
        retry.expires_after(kAcceptRetry);
        co_await retry.async_wait(kTuple);
        continue;
      }
      // No-delay and keep-alive come with the socket from the listener.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket), homeIndex), [](std::exception_ptr) {});
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
Server::~Server() {
  stop();
}

void Server::handle(std::string path, Handler handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

std::string Server::listen(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto fail = [&](const char* op, const beast::error_code& ec) {
    return "listen tcp " + address + ": " + op + ": " + lowerFirst(ec.message());
  };
  unsigned long port = 0;
  try {
    port = std::stoul(portText);
  } catch (...) {
    return "listen tcp " + address + ": invalid port";
  }
  if (port > 65535) return "listen tcp " + address + ": invalid port";

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail("lookup", ec);
    candidates.emplace_back(addr, static_cast<unsigned short>(port));
  }
  std::string lastError;
  for (const auto& ep : candidates) {
    tcp::acceptor acc(impl_->io());
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = fail("socket", ec);
      continue;  // no IPv6 on this host: fall back to IPv4
    }
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Set once here, the options pass to every accepted connection (Linux
    // copies them at accept), which saves four system calls per connection.
    setConnectionOptions(acc.native_handle());
    acc.bind(ep, ec);
    if (ec) return fail("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    impl_->acceptor.emplace(std::move(acc));
    impl_->address = address;
    return "";
  }
  return lastError;
}

std::uint16_t Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

std::string Server::serve() {
  if (!impl_->acceptor) return "http: server not listening";
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    try {
      pool.emplace_back([&io = *impl_->contexts[i]] {
        auto work = asio::make_work_guard(io);  // idle until its first connection
        io.run();
      });
    } catch (const std::system_error&) {
      // Out of threads: serve on those that started rather than not at all.
      impl_->contexts.resize(i);
      break;
    }
  }
  impl_->deadlines.resize(impl_->contexts.size());
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i)
    asio::co_spawn(*impl_->contexts[i], impl_->sweep(i), [](std::exception_ptr) {});
  asio::co_spawn(impl_->io(), impl_->acceptLoop(), [](std::exception_ptr) {});
  impl_->io().run();
  // The accept loop is over: the other threads have nothing more coming.
  for (auto& io : impl_->contexts) io->stop();
  for (auto& t : pool) t.join();
  return impl_->stopped ? "" : "http: server closed";
}

std::string Server::listenAndServe(const std::string& address) {
  if (auto err = listen(address); !err.empty()) return err;
  return serve();
}

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& io : impl_->contexts) io->stop();
}

std::string_view peerAddress() {
  return currentPeer;
}

Response Server::dispatch(const Request& req) const {
  return impl_->dispatch(req);
}

}  // namespace platform::http
