#pragma once
// The desired stream list from the portal, its file and the periodic tasks.

#include "platform/record.hpp"
#include "platform/sdnotify.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavro::sync {

struct StreamInfo {
  std::int64_t UpdateTime = 0;
  std::int64_t ID = 0;
  std::int64_t Status = 0;
  std::string SID;
  std::string Name;
  std::string Source;
  std::string Host;
  std::string StationURL;
  std::int64_t Recode = 0;
  std::int64_t Flex = 0;
  std::int64_t VolumeType = 0;
  std::int64_t Volume = 0;
  std::int64_t FPS = 0;
  std::string Definition;
  std::int64_t BitRate = 0;
  std::int64_t MaxRate = 0;
  std::int64_t BufSize = 0;
  std::int64_t Deshadow = 0;
  std::string AVProfile;

  static constexpr std::string_view typeName = "StreamInfo";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(
        field("updateTime", "UpdateTime", &StreamInfo::UpdateTime),
        field("id", "ID", &StreamInfo::ID), field("status", "Status", &StreamInfo::Status),
        field("sid", "SID", &StreamInfo::SID), field("name", "Name", &StreamInfo::Name),
        field("source", "Source", &StreamInfo::Source), field("host", "Host", &StreamInfo::Host),
        field("stationUrl", "StationURL", &StreamInfo::StationURL),
        field("recode", "Recode", &StreamInfo::Recode), field("flex", "Flex", &StreamInfo::Flex),
        field("volumeType", "VolumeType", &StreamInfo::VolumeType),
        field("volume", "Volume", &StreamInfo::Volume), field("fps", "FPS", &StreamInfo::FPS),
        field("definition", "Definition", &StreamInfo::Definition),
        field("bitRate", "BitRate", &StreamInfo::BitRate),
        field("maxRate", "MaxRate", &StreamInfo::MaxRate),
        field("bufSize", "BufSize", &StreamInfo::BufSize),
        field("deshadow", "Deshadow", &StreamInfo::Deshadow),
        field("avProfile", "AVProfile", &StreamInfo::AVProfile));
  }
};

/// A stream is pushed unless its status is 0 or 2.
inline bool isPushed(const StreamInfo& s) {
  return s.Status != 0 && s.Status != 2;
}

/// nullopt is an absent list (null), distinct from an empty one ([]).
using StreamList = std::optional<std::vector<StreamInfo>>;

struct SyncResponse {
  std::int64_t ErrorCode = 0;
  std::string Desc;
  StreamList Data;

  static constexpr std::string_view typeName = "SyncResponse";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(field("errorCode", "ErrorCode", &SyncResponse::ErrorCode),
                           field("desc", "Desc", &SyncResponse::Desc),
                           field("data", "Data", &SyncResponse::Data));
  }
};

/// The desired list, published whole; a published list is never modified.
using StreamListPtr = std::shared_ptr<const StreamList>;

/// Guards the swap of the desired list; the reconciliation pass holds it for
/// its whole pass.
extern std::mutex& mSyncStreamInfosMutex;

/// The current list; the caller holds mSyncStreamInfosMutex.
StreamListPtr& mSyncStreamInfos();

/// Takes the current list under the lock, for readers that read it afterwards.
StreamListPtr currentStreams();

/// streams.json's form of a list: indented by two spaces, no final newline.
std::string serializeStreams(const StreamList& list);

/// Reads ExePath() + "streams.json" into the list.
void loadStreams();

/// The body of the portal's list reply, taken whole: "" with `out` filled,
/// or why it is refused (a reply that is not one object included).
std::string decodePortalReply(std::string_view body, SyncResponse& out);

/// One poll of the portal.
void syncFromPortal();

/// Reads streams.json, prepares alerts and starts the six periodic tasks.
void Init();

/// Starts a task that runs `job`, then sleeps `interval`, for ever. A pass
/// that throws is logged under `name` and the task goes on. `beat`, when
/// given, is marked after every pass.
void startTask(const std::string& name, std::chrono::milliseconds interval,
               std::function<void()> job, platform::sdnotify::Beat* beat = nullptr);

/// The older of the last rounds of the reconciliation and the check pass:
/// the agent is hung when either stands still.
platform::sdnotify::TimePoint lastPassOfPushLoops();

/// One reconciliation pass of the running pushes with the desired list.
void syncStream();

/// Test hook: the whole-exchange time-out of a portal poll (30 s by default).
void setPortalTimeoutForTest(std::chrono::milliseconds timeout);

/// Test hook: replaces the list.
void setStreamsForTest(StreamList list);

}  // namespace tavro::sync
