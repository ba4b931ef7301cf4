#pragma once
// FFmpeg pushes: the command lines, the signed push addresses, the detached
// start, and reading the running pushes back from the process table.

#include "sync/sync.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::sync {

/// Longest safe name, in bytes, after the stream id.
inline constexpr std::size_t maxLength = 100;

// ---- starting a push ----

/// Starts the push of one stream, detached. True when the shell that starts
/// it was started.
bool pushStream(StreamInfo s);

/// The name part of a push log: the id, "_" and the name cleaned for a file
/// name, or the id alone when nothing of the name is left.
std::string safeStreamName(std::int64_t streamID, const std::string& old);

/// Starts "/bin/sh -c cmd" with stdio on /dev/null and does not wait for it.
/// "" or "启动进程失败: <cause>".
std::string runDetachedCommandWithLog(const std::string& cmd);

/// The signed push address of a station address; `url` itself when it has
/// fewer than five "/"-separated parts.
std::string originStationRtmpUrl(const std::string& url, std::int64_t version);

/// "rtmp://host/app/channelName?sign=…&t=…&sync_version=version".
std::string secRtmpUrl(const std::string& host, const std::string& app,
                       const std::string& channelName, std::int64_t version);

/// The signature of a stream part and its expiry (now + one day, Unix seconds).
std::pair<std::string, std::int64_t> qelSign(const std::string& streamName);

/// MD5 of the bytes, 32 lowercase hexadecimal digits; "" (after an error
/// line) when the digest is unavailable.
std::string md5Sum(std::string_view value);

/// One argument of a push command; `quoted` for values from outside the
/// agent, which the shell must see as one unchanged word.
struct CmdArg {
  std::string text;
  bool quoted = false;
  bool operator==(const CmdArg&) const = default;
};

/// The program and arguments of the push of `s` to `pushUrl`: transcode when
/// s.Recode is 1, audio re-encode when `audioTranscode` is 1, copy otherwise.
std::vector<CmdArg> pushArgs(const StreamInfo& s, std::int64_t audioTranscode,
                             const std::string& program, const std::string& pushUrl);

/// "volume=" and the factor with two decimals.
std::string volumeFilter(std::int64_t volumeType, std::int64_t volume);

/// nohup <cmd> 2>&1 | stdbuf -oL tr '\r' '\n' >> <log> 2>&1 &
std::string pushShellLine(const std::vector<CmdArg>& args, const std::string& logPath);

/// ExePath() + "logs/" + safeStreamName + ".log".
std::string pushLogPath(const StreamInfo& s);

/// `text` with the value of every sign= parameter left out, for log lines.
std::string withoutSign(std::string_view text);

/// True for rtmp://host[:port]/app/stream (a query on the stream part
/// allowed), printable ASCII without blanks: the only shape whose pushes the
/// process scan can recognise.
bool validStationUrl(std::string_view url);

// ---- the running pushes ----

/// One running push as the process table lists it.
struct pushInfo {
  std::string pid;
  std::string content;  ///< the whole listing line
};

/// The running pushes, in listing order; nullopt when the listing failed
/// (after writing the failure to standard output).
std::optional<std::vector<pushInfo>> allPushing();

/// The pushes in the output of `ps auxww`: lines naming ffmpeg_live and
/// sync_version. Lines without a process id are logged and skipped.
std::vector<pushInfo> parsePushListing(std::string_view psOutput);

/// The second blank-separated field of a listing line, or "".
std::string parsePushCmdPid(std::string_view content);

/// What a push's command line says it pushes: the station address before
/// the appended "?sign=" and the sync_version value. Empty station unless the
/// line's last word is a push address of the agent's own form: a valid
/// station address, "?sign=", 32 hexadecimal digits, "&t=", an integer,
/// "&sync_version=" and an integer.
struct PushTarget {
  std::string_view station;
  std::string_view version;
};
PushTarget pushTargetOf(std::string_view content);

/// The match rule: `p` is the push of `s` (a pushed stream with a valid
/// station address, pushed to exactly that address and its updateTime).
bool accountsFor(const pushInfo& p, const StreamInfo& s);

/// One pass's decisions: indices of the pushes to kill and of the streams
/// to start, each in listing order. Linear in pushes plus streams. A line
/// whose last word is not a push address of the agent's form is left alone.
struct SyncPlan {
  std::vector<std::size_t> kill;
  std::vector<std::size_t> start;
};
SyncPlan planSync(const std::vector<pushInfo>& pushes, const std::vector<StreamInfo>& streams);

}  // namespace tavro::sync
