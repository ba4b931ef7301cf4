#include "main/commands.hpp"

#include "config/config.hpp"
#include "tool/tool.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tavro {
namespace {

constexpr std::string_view kUsage = "usage: tavro [--version | --help | --check-config [PATH]]\n";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string help() {
  return fmt::format(
      "{}\n"
      "The relay node agent. Without arguments it runs: it reads its settings from\n"
      "config.json beside the executable, here\n"
      "  {}config.json\n"
      "keeps streams.json and the logs folder there, and serves HTTP on port 9091.\n"
      "SIGHUP reads the settings again.\n"
      "\n"
      "  --version              print the version and exit\n"
      "  --help                 print this help and exit\n"
      "  --check-config [PATH]  check PATH, or the config.json the agent reads: one line\n"
      "                         per problem; exit status 0 when the agent would take the\n"
      "                         file as written, 1 when it would refuse it or replace a\n"
      "                         value by its default\n",
      kUsage, tool::ExePath());
}

int checkConfig(const std::string& path) {
  config::ConfigCheck check = config::checkConfig(path);
  std::string out;
  for (const auto* lines : {&check.refusals, &check.defaulted, &check.unknown})
    for (const auto& l : *lines) out += l + '\n';
  print(stdout, out);
  return check.refusals.empty() && check.defaulted.empty() ? 0 : 1;
}

}  // namespace

int runCommand(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (argc == 2 && cmd == "--version") {
    print(stdout, fmt::format("{}\n", config::GVersion));
    return 0;
  }
  if (argc == 2 && cmd == "--help") {
    print(stdout, help());
    return 0;
  }
  if ((argc == 2 || argc == 3) && cmd == "--check-config")
    return checkConfig(argc == 3 ? std::string(argv[2]) : tool::ExePath() + "config.json");
  print(stderr, kUsage);
  return 2;
}

}  // namespace tavro
