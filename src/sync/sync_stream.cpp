#include "platform/format.hpp"
#include "platform/logsafe.hpp"
#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/kills.hpp"
#include "sync/push_logs.hpp"
#include "sync/sync.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

void syncStream() {
  auto curPushings = allPushing();
  // Without a listing nothing is known to run; starting everything would
  // double every push that does.
  if (!curPushings) return;
  tool::tally::setPushesRunning(static_cast<std::int64_t>(curPushings->size()));

  // A published list is never changed, so the pass works on the one it
  // takes here without the lock: polls and readers never wait for its kills
  // and starts.
  StreamListPtr list = currentStreams();
  static const std::vector<StreamInfo>& none = *new std::vector<StreamInfo>;
  const std::vector<StreamInfo>& streams = list && *list ? **list : none;

  SyncPlan plan = planSync(*curPushings, streams);
  plan.start = startsNotHeld(streams, std::move(plan.start));

  int stopPushCount = 0;
  for (std::size_t i : plan.kill) {
    const pushInfo& p = (*curPushings)[i];
    II("####### syncStream() will kill {}", safe(withoutSign(p.content)));
    if (auto err = killStalePush(p); !err.empty())
      EE("syncStream() failed to kill process {}, error={}", safe(p.pid), safe(err));
    else
      tool::tally::note(tool::tally::Event::pushKilledDropped);
    ++stopPushCount;
  }
  if (stopPushCount > 0) II("syncStream() 停掉{}个过期推流", stopPushCount);

  std::vector<StreamInfo> needPushStream;
  for (std::size_t i : plan.start) {
    if (pushStream(streams[i])) {
      tool::tally::note(tool::tally::Event::pushStarted);
      noteBackoffStart(streams[i].StationURL);
      notePushLog(streams[i].StationURL, pushLogPath(streams[i]));
    }
    needPushStream.push_back(streams[i]);
  }
  if (!needPushStream.empty()) {
    II("syncStream() 开启{}个新推流:", needPushStream.size());
    for (const auto& s : needPushStream)
      II("syncStream() 新开启推流={}", safe(platform::format::printPlusV(s)));
  }
}

}  // namespace tavro::sync
