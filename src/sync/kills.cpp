/*
 * Finds processes by the address text in their command lines and sends them SIGKILL. carryOutKills
 * gathers the addresses of its requests, passes them to KillPushesByStation in one call, and pairs
 * the results back by index to log and tally them. KillPushesByStation runs either a replacement
 * function, kept under a mutex, or scanAndKill, which walks /proc once and tests the command lines
 * it reads with stationMatch. killStalePush stands apart: it goes by process id and needs no scan
 * here.
 */
#include "sync/kills.hpp"

#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

// Allocated and never freed, so both globals stay usable while static objects are destroyed at
// exit. gKiller is read and written only with this mutex held.
std::mutex& gKillerMutex = *new std::mutex;
std::function<std::vector<std::string>(const std::vector<std::string>&)>& gKiller =
    *new std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// The command line of a process as pkill -f sees it: arguments joined by
// blanks. Empty for kernel threads and processes gone meanwhile.
std::string commandLineOf(const char* pid) {
  std::string path = "/proc/";
  path += pid;
  path += "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does; the text gathered so far is
    // still used.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return commandLineText(std::move(text));
}

// What a scan found for one address: processes matched, and signalled.
struct killTally {
  int matched = 0;
  int killed = 0;
};

}  // namespace

// Trailing NULs go first, or they would turn into blanks: "ffmpeg\0-i\0a\0" becomes "ffmpeg -i a".
std::string commandLineText(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

stationMatch::stationMatch(const std::vector<std::string>& stations) {
  for (const auto& s : stations) {
    std::string_view station = platform::text::trimSpace(s);
    if (station.empty()) continue;
    // The set holds views into the caller's strings, and in() hands them out, so `stations` must
    // outlive the matcher unchanged.
    wanted_.insert(station);
    lengths_.insert(station.size());
  }
}

std::optional<std::string_view> stationMatch::in(std::string_view cmd) const {
  // Addresses by text, and the lengths they come in: a command line is
  // searched once per "?" it holds, not once per address.
  for (std::size_t q = cmd.find('?'); q != std::string_view::npos; q = cmd.find('?', q + 1)) {
    for (std::size_t len : lengths_) {
      if (len > q) continue;
      if (auto it = wanted_.find(cmd.substr(q - len, len)); it != wanted_.end()) return *it;
    }
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> scanAndKill(const std::vector<std::string>& stations) {
  std::vector<std::string> results(stations.size());
  // Keyed by trimmed text, so duplicate addresses share one tally and get the same outcome.
  std::unordered_map<std::string_view, killTally> wanted;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    std::string_view station = platform::text::trimSpace(stations[i]);
    if (station.empty())
      results[i] = "key is empty";
    else
      wanted.emplace(station, killTally{});
  }
  const stationMatch match(stations);
  if (!wanted.empty()) {
    pid_t self = ::getpid();
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
        // Our own arguments might hold an address too; without this the scan could kill its own
        // process.
        if (pid == self) continue;
        std::string cmd = commandLineOf(name);
        // One signal per process is enough, whatever else its line holds.
        auto station = match.in(cmd);
        if (!station) continue;
        killTally& t = wanted[*station];
        ++t.matched;
        // A process already gone (ESRCH) counts as killed; a refusal such as EPERM does not.
        if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) ++t.killed;
      }
      ::closedir(d);
    } else {
      for (std::size_t i = 0; i < stations.size(); ++i)
        if (results[i].empty()) results[i] = "pkill error for " + stations[i];
      return results;
    }
  }
  for (std::size_t i = 0; i < stations.size(); ++i) {
    if (!results[i].empty()) continue;
    std::string station(platform::text::trimSpace(stations[i]));
    // Blank addresses were answered above, so the key exists and the lookup inserts nothing. One
    // success is enough: 3 matched with 1 killed leaves the result empty, 3 with 0 gives the
    // error.
    const killTally& t = wanted[station];
    if (t.matched == 0)
      results[i] = "no process found containing: " + station;
    else if (t.killed == 0)
      results[i] = "pkill error for " + station;
  }
  return results;
}

}  // namespace

void setPushKillerForTest(
    std::function<std::vector<std::string>(const std::vector<std::string>&)> killer) {
  std::lock_guard lock(gKillerMutex);
  gKiller = std::move(killer);
}

std::vector<std::string> KillPushesByStation(const std::vector<std::string>& stations) {
  if (stations.empty()) return {};
  std::function<std::vector<std::string>(const std::vector<std::string>&)> killer;
  {
    std::lock_guard lock(gKillerMutex);
    // Copied so that the call runs without the lock: a slow killer blocks nobody, and one that
    // sets a new killer does not deadlock.
    killer = gKiller;
  }
  // A push address is the station address followed by its query, so the
  // "?" keeps rtmp://h/live/abc from matching the push of rtmp://h/live/abcd.
  return killer ? killer(stations) : scanAndKill(stations);
}

void carryOutKills(const std::vector<killRequest>& requests) {
  if (requests.empty()) return;
  std::vector<std::string> stations;
  stations.reserve(requests.size());
  for (const auto& r : requests) stations.push_back(r.station);
  auto results = KillPushesByStation(stations);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    // A lost-log request logs only a successful kill and never reaches the rule tally, which
    // counts faults.
    if (!r.lostLog.empty()) {
      if (results[i].empty())
        II("syncLogScanRoutine() 推流日志文件已丢失{}秒, 停掉推流以便重新开启, log={}, "
           "StationURL={}",
           kLostLogSeconds, safe(r.lostLog), safe(r.station));
      continue;
    }
    if (!results[i].empty()) {
      EE("checkStream() kill error, streamName={}, StationURL={}, err={}", safe(r.name),
         safe(r.station), safe(results[i]));
    } else {
      II("checkStream() kill success, streamName={}, StationURL={}", safe(r.name), safe(r.station));
      tool::tally::notePushKilledByRule(r.rule);
    }
  }
}

std::string killStalePush(const pushInfo& push) {
  return tool::KillProcess(push.pid);
}

}  // namespace tavro::sync
