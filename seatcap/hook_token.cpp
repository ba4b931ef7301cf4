/*
 * Puts a token check in front of HTTP handlers and keeps the log short when many requests fail it.
 * Both wrappers ask the same check, which either lets the request through to the wrapped handler
 * or fills in a 403, counts the refusal in the metrics and may log it. Refusals that get no line
 * of their own add to a count under a mutex, which the next logged refusal or the periodic flush
 * takes and resets, so each is told once.
 */
#include "hook_token.hpp"

#include "log.hpp"
#include "metrics.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "settings.hpp"
#include "store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace seatcap {

bool tokenMatches(std::string_view given, std::string_view want) {
  return platform::text::secretEquals(given, want);
}

namespace {

constexpr auto kRefusalLineEvery = std::chrono::seconds(1);

// One line a second per kind of refusal; the others are counted, and told
// with the next line or by the next flush.
struct RefusalLines {
  std::mutex mu;
  struct Kind {
    std::optional<SteadyTime> lastLine;
    std::uint64_t untold = 0;
  } kinds[2];
};
// Allocated and never destroyed, so a thread still running at process exit can use it.
RefusalLines& refusalLines = *new RefusalLines;

// Whether the request may pass; a refused one's reply is filled in `res`.
bool admitted(const platform::http::Request& req, platform::http::Response& res) {
  auto in = settings();  // held while the token is compared
  const std::string& want = in->HookToken;
  if (want.empty()) return true;
  auto given = platform::http::queryValue(req.target(), "token");
  if (given && tokenMatches(*given, want)) return true;
  // A token that is present has already failed the comparison here, so presence alone tells wrong
  // from missing.
  bool wrong = given.has_value();
  metrics::note(wrong ? metrics::Counted::refusedWrongToken : metrics::Counted::refusedNoToken);
  platform::http::writeError(res, platform::http::bhttp::status::forbidden, "forbidden");
  SteadyTime now = platform::clock::steadyNow();
  std::uint64_t told = 0;
  {
    std::lock_guard lock(refusalLines.mu);
    // Index 0 is missing and 1 is wrong; the flush reads the same order.
    auto& kind = refusalLines.kinds[wrong ? 1 : 0];
    // A clock that went back (a test's) opens a new second too.
    if (kind.lastLine && now >= *kind.lastLine && now - *kind.lastLine < kRefusalLineEvery) {
      ++kind.untold;
      return false;
    }
    kind.lastLine = now;
    // With refusals of one kind at 0.0, 0.3, 0.7 and 1.2 s, the first is logged, the next two
    // raise the count to 2, and the last logs "(2 more refused since the last line)".
    told = std::exchange(kind.untold, 0);
  }
  std::string_view target = req.target();
  // Cut before the query, which carries the token; without a "?" the whole target is kept.
  std::string_view route = target.substr(0, target.find('?'));
  std::string_view peer = platform::http::peerAddress();
  logPrint(fmt::format("hook refused: {} token on {} from {}{}", wrong ? "wrong" : "missing",
                       platform::logsafe::safe(route), peer.empty() ? "unknown" : peer,
                       told ? fmt::format(" ({} more refused since the last line)", told) : ""));
  return false;
}

}  // namespace

platform::http::Handler requireHookToken(platform::http::Handler handler) {
  return [handler = std::move(handler)](const platform::http::Request& req,
                                        platform::http::Response& res) {
    if (admitted(req, res)) handler(req, res);
  };
}

platform::http::AsyncHandler requireHookTokenAsync(platform::http::AsyncHandler handler) {
  return [handler = std::move(handler)](const platform::http::Request& req,
                                        platform::http::Replier reply) {
    // Taken before `reply` may be moved into the handler; it is sent only on a refusal.
    platform::http::Response res = reply.response();
    if (admitted(req, res)) return handler(req, std::move(reply));
    reply.send(std::move(res));
  };
}

void flushRefusalLines() {
  SteadyTime now = platform::clock::steadyNow();
  std::uint64_t untold[2] = {0, 0};
  {
    std::lock_guard lock(refusalLines.mu);
    for (int i = 0; i < 2; ++i) {
      auto& kind = refusalLines.kinds[i];
      if (kind.untold == 0 ||
          (kind.lastLine && now >= *kind.lastLine && now - *kind.lastLine < kRefusalLineEvery))
        continue;
      // `lastLine` stays as it was, so a refusal right after a flush still gets its own line.
      untold[i] = std::exchange(kind.untold, 0);
    }
  }
  // Formatting and logging wait until the mutex is released, so refusals on other threads are not
  // held up.
  for (int i = 0; i < 2; ++i)
    if (untold[i])
      logPrint(fmt::format("hook refused: {} more with a {} token since the last line", untold[i],
                           i ? "wrong" : "missing"));
}

}  // namespace seatcap
