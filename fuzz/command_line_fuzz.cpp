// Other processes' command lines, which any local user sets: the bytes of a
// /proc/<pid>/cmdline and the test whether one is the push of a station the
// kill is after. The first line holds the stations, separated by "|"; the
// rest is the command line's bytes, NULs included.

#include "platform/text.hpp"
#include "sync/kills.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace tavro::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::vector<std::string> stations;
  for (std::string_view rest = input.substr(0, nl);;) {
    auto bar = rest.find('|');
    stations.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  std::string cmd = commandLineText(std::string(input.substr(nl + 1)));
  for (char c : cmd)
    if (c == '\0') std::abort();

  auto found = stationMatch(stations).in(cmd);
  // The same question asked the slow way: some station, blanks around it
  // dropped, followed by "?" somewhere in the line.
  bool any = false;
  for (const auto& s : stations) {
    std::string_view station = platform::text::trimSpace(s);
    if (!station.empty() && cmd.find(std::string(station) + "?") != std::string::npos) any = true;
  }
  if (found.has_value() != any) std::abort();
  if (found && cmd.find(std::string(*found) + "?") == std::string::npos) std::abort();
  return 0;
}
