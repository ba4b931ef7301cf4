#include "sync/sync.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"
#include "tool/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavro::sync {

using tool::EE;
using tool::II;

std::mutex& mSyncStreamInfosMutex = *new std::mutex;

StreamListPtr& mSyncStreamInfos() {
  static StreamListPtr& list = *new StreamListPtr(std::make_shared<const StreamList>());
  return list;
}

StreamListPtr currentStreams() {
  std::lock_guard lock(mSyncStreamInfosMutex);
  return mSyncStreamInfos();
}

void setStreamsForTest(StreamList list) {
  std::lock_guard lock(mSyncStreamInfosMutex);
  mSyncStreamInfos() = std::make_shared<const StreamList>(std::move(list));
}

namespace {

using platform::files::errnoText;
using platform::logsafe::safe;

std::atomic<long long> gPortalTimeoutMs{30000};

// Orders the writes of streams.json; taken before mSyncStreamInfosMutex.
std::mutex& mStreamsFileMutex = *new std::mutex;

// Replaces the file in one step (a temporary beside it, flushed, renamed
// over it), so a crash or a full disk never leaves half a list behind.
std::string writeFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + tmp + ": " + errnoText(errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = "write " + tmp + ": " + errnoText(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed whatever fsync says: a failed sync must not cost a descriptor.
  int syncErr = ::fsync(fd) != 0 ? errno : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (syncErr != 0 || closeErr != 0) {
    std::string err = "sync " + tmp + ": " + errnoText(syncErr != 0 ? syncErr : closeErr);
    ::unlink(tmp.c_str());
    return err;
  }
  // A fresh file takes the mode asked for above (under the umask), as a
  // rewrite in place would for a new file; an existing file's bits are kept.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = "rename " + tmp + " " + path + ": " + errnoText(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return "";
}

}  // namespace

void setPortalTimeoutForTest(std::chrono::milliseconds timeout) {
  gPortalTimeoutMs = timeout.count();
}

std::string serializeStreams(const StreamList& list) {
  return platform::json::encodeIndent(list, "", "  ");
}

void loadStreams() {
  std::string path = tool::ExePath() + "streams.json";
  std::string text;
  auto read = platform::files::readRegularFile(path, kStreamsFileLimit, text);
  if (!read.error.empty() && !read.tooLarge) {
    EE("loadStreams() failed : {}", safe(read.error));
    return;
  }
  StreamList list;
  auto err = read.error.empty() ? decodeStreamsText(text, list) : read.error;
  {
    std::lock_guard lock(mSyncStreamInfosMutex);
    mSyncStreamInfos() = std::make_shared<const StreamList>(std::move(list));
  }
  if (!err.empty()) {
    EE("loadStreams() decoder.Decode : {}", safe(err));
    return;
  }
  II("loadStreams() success");
}

namespace {

// Said before the records are made: a reply of empty objects costs three
// bytes a stream on the wire and a few hundred in memory.
std::string tooManyStreams(std::size_t n) {
  return "json: a list of " + std::to_string(n) + " streams is more than " +
         std::to_string(kMaxStreams);
}

}  // namespace

std::string decodeStreamsText(std::string_view text, StreamList& out) {
  boost::json::value v;
  if (auto err = platform::json::parseFirst(text, v); !err.empty()) return err;
  if (v.is_array() && v.get_array().size() > kMaxStreams)
    return tooManyStreams(v.get_array().size());
  return platform::json::decode(v, out);
}

std::string decodePortalReply(std::string_view body, SyncResponse& out) {
  boost::json::value v;
  // Taken whole or not at all: an error page glued to the list, or a second
  // object after it, says the reply is not what the portal meant to send.
  std::string err = platform::json::parseWhole(body, v);
  // A reply that is not an object (null included) is refused as a whole: an
  // empty list taken from it would stop every push of the node.
  if (err.empty() && !v.is_object())
    err = "json: cannot unmarshal " + std::string(platform::json::detail::kindName(v)) +
          " into value of type sync.SyncResponse";
  if (!err.empty()) return err;
  if (const auto* data = platform::json::findKey(v.get_object(), "data");
      data && data->is_array() && data->get_array().size() > kMaxStreams)
    return tooManyStreams(data->get_array().size());
  return platform::json::decode(v, out);
}

void syncFromPortal() {
  const auto cfg = config::Current();
  std::string syncUrl = cfg.PortalApi + "/api/node-streams?host=" + cfg.Host;
  platform::http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(gPortalTimeoutMs.load());
  opts.followRedirects = true;
  opts.maxBody = kPortalReplyLimit;
  auto resp = platform::http::get(syncUrl, opts);
  using tool::tally::Event;
  if (!resp.error.empty()) {
    tool::tally::note(Event::portalPollNoReply);
    EE("syncFromPortal() failed to sync from portal: {}", safe(resp.error));
    return;
  }
  if (resp.status != 200) {
    tool::tally::note(Event::portalPollNoReply);
    EE("syncFromPortal() received non-200 response: {}", resp.status);
    return;
  }
  if (!resp.bodyError.empty()) {
    tool::tally::note(Event::portalPollNoReply);
    EE("syncFromPortal() failed to read response body: {}", safe(resp.bodyError));
    return;
  }
  SyncResponse reply;
  std::string err = decodePortalReply(resp.body, reply);
  if (!err.empty()) {
    tool::tally::note(Event::portalPollBadReply);
    EE("syncFromPortal() failed to unmarshal JSON response: {}", safe(err));
    return;
  }
  if (reply.ErrorCode != 0) {
    tool::tally::note(Event::portalPollBadReply);
    EE("syncFromPortal() api returned error: {} - {}", reply.ErrorCode, safe(reply.Desc));
    return;
  }

  std::string serialized = serializeStreams(reply.Data);
  std::string path = tool::ExePath() + "streams.json";
  // The file's lock is taken before the list's and kept to the end: the
  // files are written in the order the lists were swapped, so an older list
  // never replaces a newer one, while the list's lock is held only for the
  // swap and no reader waits for the disk.
  std::lock_guard fileLock(mStreamsFileMutex);
  StreamListPtr next = std::make_shared<const StreamList>(std::move(reply.Data));
  {
    std::lock_guard lock(mSyncStreamInfosMutex);
    mSyncStreamInfos().swap(next);
  }
  next.reset();  // the old list, freed outside the lock
  tool::tally::note(Event::portalPollOk);
  tool::tally::setLastGoodPoll(platform::clock::unixNow());

  bool needUpdateStreamsJson = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::string current;
    auto read = platform::files::readRegularFile(path, kStreamsFileLimit, current);
    if (!read.error.empty())
      EE("syncFromPortal() read streams.json error : {}", safe(read.error));
    else
      needUpdateStreamsJson = current != serialized;
  }
  if (!needUpdateStreamsJson) return;
  if (auto werr = writeFileAtomic(path, serialized); !werr.empty()) {
    EE("syncFromPortal() write streams.json error : {}", safe(werr));
    return;
  }
  II("syncFromPortal() 推流信息有更新 : \n{}", serialized);
}

bool stillPushed(const std::string& stationURL) {
  auto list = currentStreams();
  if (!list || !*list) return false;
  for (const auto& s : **list)
    if (isPushed(s) && s.StationURL == stationURL) return true;
  return false;
}

}  // namespace tavro::sync
