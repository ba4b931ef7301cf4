/*
 * Supplies the texts and the check behind the operator's commands and hands them to the shared
 * runner as functions, so the configuration path is looked up and a file read only when one of
 * them is called.
 */
#include "commands.hpp"

#include "config.hpp"
#include "platform/commands.hpp"

#include <fmt/format.h>

#include <string>

namespace seatcap {
namespace {

std::string help() {
  // This is a format string: its one {} takes the path in effect at the call, and a literal brace
  // added to the text must be doubled.
  return fmt::format(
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
      configPath());
}

// The start's own reading of the file: its lines, less the ones that say
// what was loaded.
int checkConfig(const std::string& path, std::string& out) {
  StartConfig c = readStartConfig(path);
  bool asWritten = true;
  for (const auto& l : c.lines) {
    // Skipped before the verdict too, so an info line never affects the status.
    if (l.priority == kInfo) continue;
    out += l.text + '\n';
    // One problem settles it: flags false, true, false give status 1, while lines without a
    // problem are still printed and leave 0.
    asWritten = asWritten && !l.problem;
  }
  return asWritten ? 0 : 1;
}

}  // namespace

int runCommand(int argc, char** argv) {
  return platform::commands::run(
      argc, argv,
      {.usage = "usage: seatcap [--version | --help | --check-config [PATH]]\n",
       .version = kVersion,
       .help = help,
       .defaultConfig = configPath,
       .checkConfig = checkConfig});
}

}  // namespace seatcap
