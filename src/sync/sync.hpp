#pragma once
// The desired stream list from the portal and its file, the push commands
// (ffmpeg.hpp), the reconciliation and its restart back-off (backoff.hpp).

#include "platform/record.hpp"

#include <chrono>
#include <cstdint>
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

/// Whether a listed stream to be pushed has this station address.
bool stillPushed(const std::string& stationURL);

/// The portal's reply is read up to this size.
inline constexpr std::size_t kPortalReplyLimit = 64u << 20;
/// A reply or a file with more streams is refused whole, before its records
/// are made. Tens of thousands of streams fit a reply.
inline constexpr std::size_t kMaxStreams = 100000;
/// Bytes at most in the indented form of one record of empty values, with
/// the separator before the next.
inline constexpr std::size_t kIndentedRecordMax = 384;
/// streams.json is read up to this size: whatever any reply the poll takes
/// is written as, so the file always loads back. Each stream costs at most
/// its indented frame of keys and blanks, each byte of the reply at most six
/// (<, > and & are written \u003c, \u003e, \u0026; U+2028 and U+2029 take
/// six bytes for three; any other value takes no more bytes than it came in).
inline constexpr std::size_t kStreamsFileLimit =
    kMaxStreams * kIndentedRecordMax + 6 * kPortalReplyLimit + 16;

/// streams.json's form of a list: indented by two spaces, no final newline.
std::string serializeStreams(const StreamList& list);

/// The text of a streams.json as the loader reads it: its first JSON value,
/// refused with more than kMaxStreams streams. "" or why it is not a list;
/// `out` keeps what could be decoded.
std::string decodeStreamsText(std::string_view text, StreamList& out);

/// Reads ExePath() + "streams.json" into the list.
void loadStreams();

/// The body of the portal's list reply, taken whole: "" with `out` filled,
/// or why it is refused (a reply that is not one object included).
std::string decodePortalReply(std::string_view body, SyncResponse& out);

/// One poll of the portal.
void syncFromPortal();

/// One reconciliation pass of the running pushes with the desired list.
void syncStream();

/// Test hook: the whole-exchange time-out of a portal poll (30 s by default).
void setPortalTimeoutForTest(std::chrono::milliseconds timeout);

/// Test hook: replaces the list.
void setStreamsForTest(StreamList list);

}  // namespace tavro::sync
