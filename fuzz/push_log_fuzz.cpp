// A piece of a push log, one line after another, as a source can shape it
// through FFmpeg's output: the agent's copy of each line (signatures left
// out, control characters escaped) and the eight rules' judgement of the
// lines filed.

#include "platform/logsafe.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace tavro::sync;

namespace {

constexpr std::int64_t kNow = 1700000000;

// Every "sign=" left in a copy ends where its value ended: at a "&" or the
// end of the text.
void checkNoSignature(std::string_view copy) {
  for (auto at = copy.find("sign="); at != std::string_view::npos;
       at = copy.find("sign=", at + 1)) {
    std::size_t next = at + 5;
    if (next < copy.size() && copy[next] != '&') std::abort();
  }
}

void checkEscaped(std::string_view text) {
  std::string escaped = platform::logsafe::escape(text);
  for (unsigned char c : escaped)
    if (c < 0x20 || c == 0x7F) std::abort();
  if (fmt::format("{}", platform::logsafe::safe(text)) != escaped) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  streamMonitor m;
  m.stream.Name = "fuzz";
  m.stream.StationURL = "rtmp://127.0.0.1/live/fuzz";
  std::size_t i = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string copy = withoutSign(line);
    checkNoSignature(copy);
    checkEscaped(copy);
    if (line.empty()) continue;
    // Spread over the last seventy seconds, so the rules' windows cut them.
    m.lines.push_back({kNow - static_cast<std::int64_t>(70 - i++ % 71), std::string(line)});
  }
  // Once as a fresh monitor (every error line counts), once as a healthy one.
  for (std::int64_t streaming : {std::int64_t{0}, kNow - 61}) {
    streamMonitor judged = m;
    judged.streamingTime = streaming;
    auto v = judgeMonitor(judged, kNow, kNow, {});
    if (v.alerts.size() > 8) std::abort();
    if (v.faulted != !v.alerts.empty()) std::abort();
    if (v.faulted && !judged.lines.empty()) std::abort();
    for (const auto& [rule, desc] : v.alerts) checkEscaped(desc);
    for (const auto& l : v.log) checkEscaped(l.text);
  }
  return 0;
}
