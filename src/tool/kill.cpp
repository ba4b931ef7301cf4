#include "tool/kill.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tool/logger.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavro::tool {

std::string KillProcess(const std::string& pid) {
  platform::process::Options opts{
      platform::process::Output::Capture, platform::process::Output::Merge, {}};
  auto r = platform::process::run({"kill", "-9", pid}, opts);
  if (!r.ok()) {
    std::string err = "failed to kill process ";
    err += pid;
    err += ": ";
    err += r.describe();
    err += ", output: ";
    err += r.out;
    return err;
  }
  II("$$$$$$$ kill -9 {} success", pid);
  return "";
}

std::string escapeERE(std::string_view text) {
  constexpr std::string_view special = ".?*+^$()[]{}|\\";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string KillProcessByKey(const std::string& rawKey) {
  std::string key(platform::text::trimBlanks(rawKey));
  if (key.empty()) return "key is empty";
  platform::process::Options quiet{
      platform::process::Output::Discard, platform::process::Output::Discard, {}};
  auto r = platform::process::run({"pkill", "-9", "-f", escapeERE(key)}, quiet);
  if (r.ok()) return "";
  if (r.error.empty() && r.signal == 0 && r.status == 1)
    return "no process found containing: " + key;
  return "pkill error for " + key;
}

}  // namespace tavro::tool
