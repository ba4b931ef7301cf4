#include "commands.hpp"

#include "config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace seatcap {
namespace {

constexpr std::string_view kUsage = "usage: seatcap [--version | --help | --check-config [PATH]]\n";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string help() {
  return fmt::format(
      "{}\n"
      "The client-cap hook service for SRS. Without arguments it runs: it reads its\n"
      "settings from the file SEATCAP_CONFIG names, else config.yaml in the working\n"
      "folder (here: {}), and serves the callbacks on port 8085 unless `listen`\n"
      "says otherwise. SIGHUP reads the settings again.\n"
      "\n"
      "  --version              print the version and exit\n"
      "  --help                 print this help and exit\n"
      "  --check-config [PATH]  check PATH, or the file the service reads: one line per\n"
      "                         problem; exit status 0 when the service would take the\n"
      "                         file as written, 1 when it would refuse it or replace a\n"
      "                         value by its default\n",
      kUsage, configPath());
}

// The start's own reading of the file: its lines, less the ones that say
// what was loaded.
int checkConfig(const std::string& path) {
  StartConfig c = readStartConfig(path);
  std::string out;
  bool asWritten = true;
  for (const auto& l : c.lines) {
    if (l.priority == kInfo) continue;
    out += l.text + '\n';
    asWritten = asWritten && !l.problem;
  }
  print(stdout, out);
  return asWritten ? 0 : 1;
}

}  // namespace

int runCommand(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (argc == 2 && cmd == "--version") {
    print(stdout, fmt::format("{}\n", kVersion));
    return 0;
  }
  if (argc == 2 && cmd == "--help") {
    print(stdout, help());
    return 0;
  }
  if ((argc == 2 || argc == 3) && cmd == "--check-config")
    return checkConfig(argc == 3 ? std::string(argv[2]) : configPath());
  print(stderr, kUsage);
  return 2;
}

}  // namespace seatcap
