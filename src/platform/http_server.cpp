#include "platform/http_server.hpp"

#include "platform/url.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "platform/threads.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace ssl = asio::ssl;

namespace {
// The handler runs synchronously on the thread that set this, so a
// thread-local names its peer without widening every handler's signature.
thread_local std::string currentPeer;
std::atomic<std::uint64_t> gOpen{0};
std::atomic<std::uint64_t> gRefused{0};
}  // namespace
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// TCP keep-alive of accepted connections: the first probe after 15 idle
// seconds, then one every 15 s; four unanswered probes drop the connection.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 15;
constexpr int kKeepAliveProbes = 4;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The size of each read; a small request arrives whole in one.
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr auto kAcceptLogEvery = std::chrono::seconds(1);
// How long a refused request's remaining bytes are read and dropped.
constexpr auto kLinger = std::chrono::milliseconds(2000);
// The field list stores a name's and a value's length in 16 bits and throws
// beyond; a field line at most this long keeps both within.
constexpr std::size_t kMaxFieldLimit = std::numeric_limits<std::uint16_t>::max();

RequestParser::RequestParser(const RequestLimits& limits)
    : fieldLimit_(std::min(limits.fieldLimit, kMaxFieldLimit)),
      headLimit_(
          std::min<std::size_t>(limits.headLimit, std::numeric_limits<std::uint32_t>::max())) {
  body_limit(limits.bodyLimit);
  // Beast's own bound only limits how far it searches for the head's end;
  // the head's size is counted below, over every call.
  header_limit(static_cast<std::uint32_t>(headLimit_));
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code& ec) {
  // The request line: method, target and "  HTTP/1.1" with its blanks.
  if (methodText.size() + target.size() + sizeof "  HTTP/1.1" - 1 > fieldLimit_) {
    overLimit_ = true;
    ec = bhttp::error::header_limit;
    return;
  }
  if (method == bhttp::verb::unknown)
    msg_.method_string(methodText);
  else
    msg_.method(method);
  // Routing, the query and every handler see the path a proxy-style client
  // means; the authority is not checked, as no route depends on it.
  msg_.target(originForm({target.data(), target.size()}));
  msg_.version(version);
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
  // Checked before the insert, which would throw on a field this server
  // never meant to hold.
  if (nameText.size() + 2 + value.size() > fieldLimit_) {
    overLimit_ = true;
    ec = bhttp::error::header_limit;
    return;
  }
  if (name == bhttp::field::expect) {
    if (beast::iequals(value, "100-continue"))
      expectsContinue_ = true;
    else
      expectsOther_ = true;
  }
  msg_.insert(name, nameText, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  // The declared length passed the body limit already.
  if (length) msg_.body().reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  msg_.body().append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code&) {
  msg_.body().append(body.data(), body.size());
  return body.size();
}

ReadState RequestParser::headState(const beast::error_code& ec, std::size_t unused) {
  if (overLimit_ || ec == bhttp::error::header_limit) return ReadState::HeadTooLarge;
  if (ec == bhttp::error::need_more)
    return headBytes_ + unused > headLimit_ ? ReadState::HeadTooLarge : ReadState::More;
  if (ec == bhttp::error::body_limit) return ReadState::BodyTooLarge;
  if (ec) return ReadState::BadRequest;
  if (!is_header_done()) return ReadState::More;
  if (headBytes_ > headLimit_) return ReadState::HeadTooLarge;
  // With a Transfer-Encoding whose last coding is not chunked, Beast would
  // take the request as body-less and the body's bytes as the next request:
  // the smuggling shape RFC 9112 answers with 400.
  if (msg_.find(bhttp::field::transfer_encoding) != msg_.end() && !chunked())
    return ReadState::BadRequest;
  // RFC 9110 lets a server refuse what it cannot meet; "100-continue" means
  // nothing to an HTTP/1.0 client, which never waits for it.
  if (expectsOther_) return ReadState::ExpectationFailed;
  expectsContinue_ = expectsContinue_ && msg_.version() >= 11;
  headChecked_ = true;
  eager(true);
  return ReadState::Done;  // of the head: the body follows
}

ReadState RequestParser::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  for (;;) {
    if (headChecked_ && is_done()) return ReadState::Done;
    if (used == bytes.size()) return ReadState::More;
    beast::error_code ec;
    std::size_t n = put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (!headChecked_) {
      headBytes_ += n;
      if (auto state = headState(ec, bytes.size() - used); state != ReadState::Done) return state;
      continue;
    }
    if (ec == bhttp::error::need_more) return ReadState::More;
    if (ec == bhttp::error::body_limit) return ReadState::BodyTooLarge;
    if (ec) return ReadState::BadRequest;
  }
}

bhttp::status refusalStatus(ReadState state) {
  switch (state) {
    case ReadState::HeadTooLarge:
      return bhttp::status::request_header_fields_too_large;
    case ReadState::BodyTooLarge:
      return bhttp::status::payload_too_large;
    case ReadState::ExpectationFailed:
      return bhttp::status::expectation_failed;
    default:
      return bhttp::status::bad_request;
  }
}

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

struct Replier::State {
  unsigned version = 11;
  // Hands the reply to the connection's loop; set by the server.
  std::function<void(Response)> complete;
  std::atomic<bool> sent{false};
  ~State() {
    if (sent.load() || !complete) return;
    try {
      Response res{bhttp::status::internal_server_error, version};
      writeError(res, bhttp::status::internal_server_error, "500 Internal Server Error");
      complete(std::move(res));
    } catch (...) {
    }
  }
};

Response Replier::response() const {
  return Response{bhttp::status::ok, state_ ? state_->version : 11u};
}

void Replier::send(Response res) const {
  if (!state_ || state_->sent.exchange(true)) return;
  state_->complete(std::move(res));
}

std::optional<std::string> requestToken(const Request& req) {
  if (auto it = req.find(bhttp::field::authorization); it != req.end()) {
    std::string_view v = it->value();
    if (v.size() > 7 && beast::iequals(v.substr(0, 7), "Bearer ")) {
      v.remove_prefix(7);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return queryValue(req.target(), "token");
}

void writeUnauthorized(Response& res) {
  writeError(res, bhttp::status::unauthorized, "401 Unauthorized");
  res.set(bhttp::field::www_authenticate, "Bearer");
}

std::string originForm(std::string_view target) {
  std::size_t schemeEnd = 0;
  if (target.size() >= 7 && beast::iequals(target.substr(0, 7), "http://"))
    schemeEnd = 7;
  else if (target.size() >= 8 && beast::iequals(target.substr(0, 8), "https://"))
    schemeEnd = 8;
  else
    return std::string(target);
  auto pathAt = target.find_first_of("/?#", schemeEnd);
  if (pathAt == std::string_view::npos || target[pathAt] == '#') return "/";
  // "http://host?q" names the root with its query.
  if (target[pathAt] == '?') return "/" + std::string(target.substr(pathAt));
  return std::string(target.substr(pathAt));
}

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
    // A pair with a malformed escape is left out, the others kept.
    if (!url::percentDecode(rawKey, k, true) || !url::percentDecode(rawValue, v, true)) continue;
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
//
// Kept over bhttp::async_write because it is faster: in bench/seatcap (wrk
// -t2 -c64, wrk, seatcap and nginx pinned to the same 4 cores, medians of
// interleaved runs), Beast's serializer in its place served 0.92 and 0.95 of
// these requests a second with a new connection each, and 0.96 and 1.00 with
// keep-alive; with beast::tcp_stream's expires_after deadlines as well, 0.95
// and 0.86 (see Deadline below).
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
  struct Route {
    Handler sync;
    AsyncHandler async;
  };
  std::unordered_map<std::string, Route, PathHash, std::equal_to<>> routes;
  // Routes ending in "/" that also take every path below them; a path
  // goes to the longest that holds it, unless an exact route names it.
  std::vector<std::pair<const std::string, Route>> subtrees;
  using RouteEntry = const std::pair<const std::string, Route>*;
  RouteEntry find(std::string_view path) const {
    if (auto it = routes.find(path); it != routes.end()) return &*it;
    RouteEntry best = nullptr;
    for (const auto& r : subtrees)
      if (path.starts_with(r.first) && (!best || r.first.size() > best->first.size())) best = &r;
    return best;
  }
  // One io_context per thread: a connection stays on one thread for its
  // whole life, so its handlers never contend for a shared scheduler. The
  // acceptor lives on the first and deals connections out in turn.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Where a reply made on another thread is posted back to its loop: one per
  // io_context, closed before the contexts go, so a late reply finds no
  // loop rather than a destroyed one.
  struct Gate {
    std::mutex mu;
    asio::io_context* io = nullptr;
  };
  std::vector<std::shared_ptr<Gate>> gates;
  std::size_t nextContext = 0;  // used by the accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::string address;  // as given to listen(), for diagnostics
  std::atomic<bool> stopped{false};
  // Each event loop's last deadline sweep, which comes at least every
  // second: a loop whose beat stands still is stuck in a handler.
  std::vector<std::unique_ptr<platform::sdnotify::Beat>> loopBeats;
  // Each loop's sweep timer, made before any loop runs.
  std::vector<std::unique_ptr<asio::steady_timer>> sweepTimers;
  std::atomic<std::size_t> loopCount{0};

  RequestLimits limits;

  // The TLS context new connections use; null serves plain HTTP. Replaced
  // whole, so a connection keeps the one it began with.
  mutable std::mutex tlsMu;
  std::shared_ptr<ssl::context> tls;

  std::atomic<std::size_t> maxConnections;
  std::atomic<std::size_t> limit{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> open{0};
  // Used by the accept loop only.
  std::uint64_t refusedSinceLine = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRefusedLine;

  std::shared_ptr<ssl::context> currentTls() const {
    std::lock_guard lock(tlsMu);
    return tls;
  }

  static std::size_t descriptorRoom(std::size_t reserve) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
      return std::numeric_limits<std::size_t>::max();
    auto soft = static_cast<std::size_t>(rl.rlim_cur);
    return soft >= 2 * reserve ? soft - reserve : soft / 2;
  }

  // Read when serving starts and at each change, after the daemon has
  // raised its descriptor limit.
  void updateLimit() {
    std::size_t cap = maxConnections.load();
    if (cap == 0) cap = std::numeric_limits<std::size_t>::max();
    limit = std::min(cap, descriptorRoom(options.reserveDescriptors));
  }

  void noteRefused() {
    gRefused.fetch_add(1, std::memory_order_relaxed);
    ++refusedSinceLine;
    auto now = std::chrono::steady_clock::now();
    if (lastRefusedLine && now - *lastRefusedLine < kAcceptLogEvery) return;
    lastRefusedLine = now;
    say("http: connection limit of " + std::to_string(limit.load()) + " reached on " + address +
        ": " + std::to_string(refusedSinceLine) + " new connection" +
        (refusedSinceLine == 1 ? "" : "s") + " closed since the last line");
    refusedSinceLine = 0;
  }

  // Sessions still suspended are destroyed with their io_context and take
  // their deadlines out of the tables on the way: the contexts go before the
  // tables, the acceptor before its context.
  ~Impl() {
    for (auto& g : gates) {
      std::lock_guard lock(g->mu);
      g->io = nullptr;
    }
    acceptor.reset();
    sweepTimers.clear();  // each before its own context
    contexts.clear();
  }

  explicit Impl(ServerOptions o)
      : options(o),
        limits{o.fieldLimit, o.headLimit, o.bodyLimit},
        maxConnections(o.maxConnections) {
    for (int i = threadCount(o); i > 0; --i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      loopBeats.push_back(std::make_unique<platform::sdnotify::Beat>());
      gates.push_back(std::make_shared<Gate>());
      gates.back()->io = contexts.back().get();
    }
    loopCount = contexts.size();
  }

  // A diagnostic line; a failing log must not turn one fault into another.
  void say(const std::string& line) const noexcept {
    if (!options.errorLog) return;
    try {
      options.errorLog(line);
    } catch (...) {
    }
  }

  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return logsafe::escape(ex.what());
    } catch (...) {
      return "unknown exception";
    }
  }

  void sayException(std::string_view where, const std::exception_ptr& e) const noexcept {
    try {
      say("http: exception in " + std::string(where) + ": " + describe(e));
    } catch (...) {
    }
  }

  asio::io_context& io() { return *contexts.front(); }

  static int threadCount(const ServerOptions& o) {
    if (o.threads > 0) return static_cast<int>(o.threads);
    return static_cast<int>(std::max(2u, platform::threads::usableCores()));
  }

  Response dispatch(const Request& req) const {
    Response res{bhttp::status::ok, req.version()};
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    RouteEntry it = find(path);
    // Unknown paths pass the gate too: a refused caller learns nothing of
    // which routes exist.
    std::string_view where = !it ? std::string_view("the gate") : it->first;
    try {
      if (options.gate && !options.gate(req, res)) return res;
      if (!it) {
        writeNotFound(res);
        return res;
      }
      if (it->second.async) {
        // Tests only: the calling thread waits for the reply.
        auto promise = std::make_shared<std::promise<Response>>();
        auto future = promise->get_future();
        auto state = std::make_shared<Replier::State>();
        state->version = req.version();
        state->complete = [promise](Response r) { promise->set_value(std::move(r)); };
        callAsync(it->first, it->second.async, req, Replier(std::move(state)));
        return future.get();
      }
      it->second.sync(req, res);
    } catch (...) {
      // The route is one of ours; the exception's text is escaped, and
      // nothing of the request itself goes into the line.
      try {
        say("http: exception serving " + std::string(where) + ": " +
            describe(std::current_exception()));
      } catch (...) {
      }
      // Whatever the handler set is dropped: a half-made reply is no reply.
      res = Response{bhttp::status::internal_server_error, req.version()};
      writeError(res, bhttp::status::internal_server_error, "500 Internal Server Error");
    }
    return res;
  }

  void sayServing(const std::string& route) const noexcept {
    try {
      say("http: exception serving " + route + ": " + describe(std::current_exception()));
    } catch (...) {
    }
  }

  // A handler that throws before it sent answers 500, as a Handler does;
  // the Replier it dropped on the way sends that.
  void callAsync(const std::string& route, const AsyncHandler& handler, const Request& req,
                 Replier reply) const {
    try {
      handler(req, std::move(reply));
    } catch (...) {
      sayServing(route);
    }
  }

  // The reply of the request, from its route: at once from a Handler, or
  // when an AsyncHandler sends it, the loop serving others meanwhile.
  RouteEntry asyncRoute(const Request& req) const {
    std::string_view target = req.target();
    RouteEntry it = find(target.substr(0, target.find('?')));
    return it && it->second.async ? it : nullptr;
  }

  // The gate ahead of an asynchronous route; false leaves its refusal (or a
  // 500 when it threw) in `res`.
  bool passesGate(const Request& req, Response& res) const {
    if (!options.gate) return true;
    res = Response{bhttp::status::ok, req.version()};
    try {
      return options.gate(req, res);
    } catch (...) {
      sayServing("the gate");
      res = Response{bhttp::status::internal_server_error, req.version()};
      writeError(res, bhttp::status::internal_server_error, "500 Internal Server Error");
      return false;
    }
  }

  // The way back of an asynchronous reply. One sent during the handler's
  // call (an answer from memory) is taken at once, without a trip through
  // the loop; a later one resumes the connection through its loop.
  struct Pending {
    std::mutex mu;
    std::optional<Response> early;
    std::function<void(Response)> resume;  // set once the connection waits
  };

  asio::awaitable<Response> respond(RouteEntry it, const Request& req, std::size_t home) {
    auto pending = std::make_shared<Pending>();
    auto state = std::make_shared<Replier::State>();
    state->version = req.version();
    state->complete = [pending](Response res) {
      std::unique_lock lock(pending->mu);
      if (!pending->resume) {
        pending->early = std::move(res);
        return;
      }
      auto resume = std::move(pending->resume);
      lock.unlock();
      resume(std::move(res));
    };
    callAsync(it->first, it->second.async, req, Replier(std::move(state)));
    std::optional<Response> early;
    {
      std::lock_guard lock(pending->mu);
      early.swap(pending->early);
    }
    if (early) co_return std::move(*early);
    std::shared_ptr<Gate> gate = gates[home];
    asio::use_awaitable_t<> token;
    co_return co_await asio::async_initiate<asio::use_awaitable_t<>, void(Response)>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(Response)> resume = [h, gate](Response res) mutable {
            std::lock_guard lock(gate->mu);
            if (gate->io) {
              asio::post(*gate->io, [h, res = std::move(res)]() mutable { (*h)(std::move(res)); });
              return;
            }
            // The server is gone: the suspended connection must not be
            // destroyed here, on another thread, after its tables.
            new std::shared_ptr<decltype(handler)>(std::move(h));
          };
          std::unique_lock lock(pending->mu);
          if (pending->early) {  // sent between the call and now
            Response res = std::move(*pending->early);
            pending->early.reset();
            lock.unlock();
            return resume(std::move(res));
          }
          pending->resume = std::move(resume);
        },
        token);
  }

  void finish(Response& res, bool keepAlive) {
    if (!res.body().empty() && res.find(bhttp::field::content_type) == res.end())
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, httpDate());
    res.keep_alive(keepAlive);
    res.prepare_payload();
  }

  // A connection's deadline, checked by its thread's sweep. Sessions and the
  // sweep of one io_context run on its one thread: no lock. Setting it is a
  // store; beast::tcp_stream arms and cancels a timer around every read and
  // write instead, which cost 14 % of the keep-alive rate in bench/seatcap
  // (0.86 of this path's requests a second).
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
    asio::steady_timer& timer = *sweepTimers[home];
    for (;;) {
      timer.expires_after(sweepEvery());
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec || stopped) co_return;
      loopBeats[home]->mark();
      auto now = std::chrono::steady_clock::now();
      for (Deadline* d : deadlines[home]) {
        if (d->expired || d->at > now) continue;
        d->expired = true;
        beast::error_code ignored;
        d->socket->close(ignored);
      }
    }
  }

  // Keeps a connection's deadline in its thread's table for exactly the
  // life of the session, however the session ends: the sweep must never
  // meet the deadline of a session an exception has ended.
  struct Listed {
    std::vector<Deadline*>& table;
    Deadline& deadline;
    Listed(std::vector<Deadline*>& t, Deadline& d) : table(t), deadline(d) {
      d.slot = t.size();
      t.push_back(&d);
    }
    ~Listed() {
      table[deadline.slot] = table.back();
      table[deadline.slot]->slot = deadline.slot;
      table.pop_back();
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
  };

  // One open connection, counted from its accept to the end of its
  // session however that comes (a parameter of the session's coroutine, so
  // it ends with the coroutine's frame even if the session never started).
  struct Slot {
    Impl* impl = nullptr;
    explicit Slot(Impl* i) : impl(i) {
      impl->open.fetch_add(1, std::memory_order_relaxed);
      gOpen.fetch_add(1, std::memory_order_relaxed);
    }
    Slot(Slot&& o) noexcept : impl(std::exchange(o.impl, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (!impl) return;
      impl->open.fetch_sub(1, std::memory_order_relaxed);
      gOpen.fetch_sub(1, std::memory_order_relaxed);
    }
  };

  static std::string peerOf(tcp::socket& socket) {
    boost::system::error_code pec;
    auto address = socket.remote_endpoint(pec).address();
    if (pec) return "";
    // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t home,
                                std::shared_ptr<ssl::context> tls, Slot slot) {
    (void)slot;
    Deadline deadline{&socket, after(options.idleTimeout)};
    {
      Listed listed(deadlines[home], deadline);
      // Handlers may name their caller (a refused callback's line); asked
      // once per connection, not per request.
      std::string peer = peerOf(socket);
      if (!tls) {
        co_await serveConnection(socket, socket, deadline, peer, home);
      } else {
        ssl::stream<tcp::socket&> stream(socket, *tls);
        // The handshake is part of the head: a client that opens and stalls,
        // or speaks plain HTTP here, is gone within the head's deadline.
        deadline.at = after(options.headTimeout);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (!ec && !deadline.expired)
          co_await serveConnection(stream, socket, deadline, peer, home);
      }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  // Answers a request that is not read to its end, and closes: what follows
  // on the connection cannot be told apart from the rest of this request.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, tcp::socket& socket, Deadline& deadline,
                               ReadState state) {
    bhttp::status status = refusalStatus(state);
    Response res{status, 11};
    writeError(res, status,
               state == ReadState::BodyTooLarge        ? "http: request body too large"
               : state == ReadState::HeadTooLarge      ? "431 Request Header Fields Too Large"
               : state == ReadState::ExpectationFailed ? "417 Expectation Failed"
                                                       : "400 Bad Request");
    finish(res, false);
    deadline.at = after(options.idleTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
    (void)n;
    if (ec || deadline.expired) co_return;
    // A close with unread bytes sends a reset, which may destroy the answer
    // before the peer, still sending its head or body, reads it. As nginx's
    // lingering close does, what still comes is read and dropped a moment.
    // Over TLS the records still come through the session: no half-close.
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    deadline.at = after(std::min(kLinger, options.idleTimeout));
    char sink[4096];
    for (;;) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      (void)rn;
      if (rec || deadline.expired) co_return;
    }
  }

  // Plain or TLS: `stream` carries the bytes, `socket` is what the deadline
  // closes.
  template <class Stream>
  asio::awaitable<void> serveConnection(Stream& stream, tcp::socket& socket, Deadline& deadline,
                                        const std::string& peer, std::size_t home) {
    beast::flat_buffer buffer;
    std::string out;
    for (;;) {
      deadline.at = after(options.idleTimeout);
      RequestParser parser(limits);
      ReadState state = ReadState::More;
      bool headBegun = false;
      for (;;) {
        // Bytes left over from the last read (a pipelined request) are
        // parsed before any read.
        if (buffer.size() > 0) {
          if (!headBegun) {
            // From its first byte on, a head has its own shorter deadline.
            headBegun = true;
            deadline.at = after(options.headTimeout);
          }
          auto data = buffer.data();
          std::size_t used = 0;
          bool headDone = parser.is_header_done();
          state = parser.feed({static_cast<const char*>(data.data()), data.size()}, used);
          buffer.consume(used);
          if (state != ReadState::More) break;
          if (!headDone && parser.is_header_done()) {
            deadline.at = after(options.idleTimeout);
            // The head is accepted and the body not yet here: the client
            // that asked waits for this before it sends the body.
            if (parser.expectsContinue()) {
              static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
              auto [cec, cn] = co_await asio::async_write(
                  stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
              (void)cn;
              if (cec || deadline.expired) co_return;
            }
          }
        }
        // Read straight away, even between requests of a kept-alive
        // connection: once a read has emptied the socket, the reactor waits
        // for readiness without trying the read again, whereas an explicit
        // wait for readability costs an epoll_ctl call on every request.
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
        if (deadline.expired) co_return;
        if (ec) {
          // A peer gone between requests is the normal end of a connection;
          // one gone half way through a request can still read a 400.
          if (headBegun && ec != asio::error::connection_reset &&
              ec != asio::error::operation_aborted)
            co_await refuse(stream, socket, deadline, ReadState::BadRequest);
          co_return;
        }
        buffer.commit(n);
      }
      if (state != ReadState::Done) {
        co_await refuse(stream, socket, deadline, state);
        co_return;
      }
      Request& req = parser.get();
      bool keepAlive = req.keep_alive();
      {
        // The peer is named while the handler runs on this thread; an
        // asynchronous one reads it before it hands its work on.
        currentPeer = peer;
        // Not a conditional expression: GCC 12 destroys a co_await's result
        // there twice.
        auto async = asyncRoute(req);
        Response res;
        if (!async)
          res = dispatch(req);
        else if (!passesGate(req, res))
          ;  // the gate's refusal is the reply
        else
          res = co_await respond(async, req, home);
        currentPeer.clear();
        finish(res, keepAlive);
        serializeTo(out, res, req.method() != bhttp::verb::head);
      }
      deadline.at = after(options.idleTimeout);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
      (void)wn;
      if (wec || !keepAlive || deadline.expired) co_return;
    }
  }

  asio::awaitable<void> acceptLoop() {
    std::optional<std::chrono::steady_clock::time_point> lastLogged;
    asio::steady_timer retry(co_await asio::this_coro::executor);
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
      if (open.load(std::memory_order_relaxed) >= limit.load(std::memory_order_relaxed)) {
        // Closed before it costs more than its descriptor for a moment:
        // the connections being served, and the daemon's own descriptors,
        // are kept whatever the flood. Counted first, so that a peer who
        // sees the close finds it counted.
        noteRefused();
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // No-delay and keep-alive come with the socket from the listener.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket), homeIndex, currentTls(), Slot(this)),
                     [this](std::exception_ptr e) {
                       if (e) sayException("connection", e);
                     });
    }
  }

  // The accept loop ends only with the server; one an exception ends is
  // started again, or the daemon would serve no one while seeming alive.
  void spawnAcceptLoop() {
    asio::co_spawn(io(), acceptLoop(), [this](std::exception_ptr e) {
      if (!e) return;
      sayException("accept loop", e);
      if (!stopped) spawnAcceptLoop();
    });
  }

  // Runs an io_context until it is stopped or out of work. An exception
  // that leaves run() has ended one handler only: the context is still
  // good, and run() takes up the rest.
  void run(asio::io_context& io) noexcept {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        sayException("event loop", std::current_exception());
      }
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
Server::~Server() {
  stop();
}

void Server::handle(std::string path, Handler handler) {
  impl_->routes[std::move(path)] = Impl::Route{std::move(handler), {}};
}

void Server::handleAsync(std::string path, AsyncHandler handler) {
  impl_->routes[std::move(path)] = Impl::Route{{}, std::move(handler)};
}

void Server::handleBelow(std::string prefix, Handler handler) {
  impl_->subtrees.emplace_back(std::move(prefix), Impl::Route{std::move(handler), {}});
}

void Server::handleAsyncBelow(std::string prefix, AsyncHandler handler) {
  impl_->subtrees.emplace_back(std::move(prefix), Impl::Route{{}, std::move(handler)});
}

namespace {

// "host:port" as listen() reads it: the endpoints to try, in order, or the
// error line.
std::string listenEndpoints(const std::string& address, std::vector<tcp::endpoint>& out) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "listen tcp " + address + ": missing port in address";
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Digits only: stoul would take " 80", "+80" or "80x".
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "listen tcp " + address + ": invalid port";
  unsigned long port = std::stoul(portText);
  if (port > 65535) return "listen tcp " + address + ": invalid port";
  out.clear();
  if (host.empty()) {
    out.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    out.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
    return "";
  }
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return "listen tcp " + address + ": lookup: " + lowerFirst(ec.message());
  out.emplace_back(addr, static_cast<unsigned short>(port));
  return "";
}

}  // namespace

std::string checkListenAddress(const std::string& address) {
  std::vector<tcp::endpoint> endpoints;
  return listenEndpoints(address, endpoints);
}

std::string Server::listen(const std::string& address) {
  auto fail = [&](const char* op, const beast::error_code& ec) {
    return "listen tcp " + address + ": " + op + ": " + lowerFirst(ec.message());
  };
  std::vector<tcp::endpoint> candidates;
  if (auto err = listenEndpoints(address, candidates); !err.empty()) return err;
  const bool anyHost = candidates.size() == 2;
  beast::error_code ec;
  std::string lastError;
  for (const auto& ep : candidates) {
    tcp::acceptor acc(impl_->io());
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = fail("socket", ec);
      continue;  // no IPv6 on this host: fall back to IPv4
    }
    if (ep.protocol() == tcp::v6() && anyHost) acc.set_option(asio::ip::v6_only(false), ec);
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
  // A loop's first timer makes its reactor: its epoll, eventfd and timerfd
  // descriptors. Made lazily on the loop's own thread, that could meet a
  // process already out of descriptors, and the loop would go on without
  // its deadline sweep. They are made here, before any connection is taken.
  if (impl_->sweepTimers.empty()) {
    try {
      for (auto& io : impl_->contexts)
        impl_->sweepTimers.push_back(std::make_unique<asio::steady_timer>(*io));
    } catch (const std::system_error& e) {
      impl_->sweepTimers.clear();
      return std::string("http: event loops not made: ") + e.what();
    }
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    try {
      pool.emplace_back([impl = impl_.get(), &io = *impl_->contexts[i]] {
        auto work = asio::make_work_guard(io);  // idle until its first connection
        impl->run(io);
      });
    } catch (const std::system_error&) {
      // Out of threads: the daemon says so and ends, rather than serve on
      // fewer loops than its settings and limits were made for.
      for (auto& io : impl_->contexts) io->stop();
      for (auto& t : pool) t.join();
      return "http: event loop threads not started: out of threads";
    }
  }
  impl_->updateLimit();
  impl_->deadlines.resize(impl_->contexts.size());
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i)
    asio::co_spawn(*impl_->contexts[i], impl_->sweep(i),
                   [impl = impl_.get()](std::exception_ptr e) {
                     if (e) impl->sayException("deadline sweep", e);
                   });
  impl_->spawnAcceptLoop();
  impl_->run(impl_->io());
  // The accept loop is over: the other threads have nothing more coming.
  for (auto& io : impl_->contexts) io->stop();
  for (auto& t : pool) t.join();
  return impl_->stopped ? "" : "http: server closed";
}

platform::sdnotify::TimePoint Server::oldestLoopBeat() const {
  auto oldest = platform::sdnotify::TimePoint::max();
  for (std::size_t i = 0, n = impl_->loopCount; i < n; ++i)
    oldest = std::min(oldest, impl_->loopBeats[i]->last());
  return oldest;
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

ConnectionFigures connectionFigures() {
  return {gOpen.load(std::memory_order_relaxed), gRefused.load(std::memory_order_relaxed)};
}

namespace {

// A PEM file as the TLS context takes it: only a regular file, so that a
// wrong path (a FIFO, a device) cannot hold a start or a reload.
constexpr std::size_t kPemLimit = 1u << 20;

std::string tlsError(std::string_view what, const std::string& path, const beast::error_code& ec) {
  return std::string(what) + " " + path + ": " + lowerFirst(ec.message());
}

}  // namespace

std::string Server::setTls(const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty() && keyFile.empty()) {
    std::lock_guard lock(impl_->tlsMu);
    impl_->tls.reset();
    return "";
  }
  if (certFile.empty() || keyFile.empty())
    return "a TLS certificate and its key go together: both files or neither";
  std::string certPem, keyPem;
  if (auto r = platform::files::readRegularFile(certFile, kPemLimit, certPem); !r.error.empty())
    return "certificate: " + r.error;
  if (auto r = platform::files::readRegularFile(keyFile, kPemLimit, keyPem); !r.error.empty())
    return "key: " + r.error;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use,
                   ec);
  // TLS 1.2 and 1.3 only, whatever the system's OpenSSL defaults allow.
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  std::string err;
  ctx->use_certificate_chain(asio::buffer(certPem), ec);
  if (ec) err = tlsError("certificate", certFile, ec);
  if (err.empty()) {
    ctx->use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
    if (ec) err = tlsError("key", keyFile, ec);
  }
  if (err.empty() && ::SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    err = "key " + keyFile + " does not belong to the certificate " + certFile;
  ::OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (!err.empty()) return err;
  std::lock_guard lock(impl_->tlsMu);
  impl_->tls = std::move(ctx);
  return "";
}

void Server::setMaxConnections(std::size_t n) {
  impl_->maxConnections = n;
  impl_->updateLimit();
}

std::size_t Server::connectionLimit() const {
  return impl_->limit.load();
}

Response Server::dispatch(const Request& req) const {
  return impl_->dispatch(req);
}

}  // namespace platform::http
