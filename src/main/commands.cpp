/*
 * Gives the shared command runner the agent's own texts and callbacks, and leaves the reading of
 * argv and the printing to platform::commands::run. The help text and the default path both build
 * on tool::ExePath(), so main sets the program path before it calls in here.
 */
#include "main/commands.hpp"

#include "config/config.hpp"
#include "platform/commands.hpp"
#include "tool/tool.hpp"

#include <fmt/format.h>

#include <string>

namespace tavro {
namespace {

std::string help() {
  // The text is a format string, so a literal brace added to it must be doubled.
  return fmt::format(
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
      tool::ExePath());
}

// The start's own reading of the file, every problem named.
int checkConfig(const std::string& path, std::string& out) {
  config::ConfigCheck check = config::checkConfig(path);
  // Refusals come first, then replaced values, then unknown names.
  for (const auto* lines : {&check.refusals, &check.defaulted, &check.unknown})
    for (const auto& l : *lines) out += l + '\n';
  // Unknown entries are printed but leave the status alone: a file whose one problem is an unknown
  // entry prints one line and returns 0.
  return check.refusals.empty() && check.defaulted.empty() ? 0 : 1;
}

}  // namespace

int runCommand(int argc, char** argv) {
  return platform::commands::run(
      argc, argv,
      {.usage = "usage: tavro [--version | --help | --check-config [PATH]]\n",
       .version = config::GVersion,
       .help = help,
       .defaultConfig = [] { return tool::ExePath() + "config.json"; },
       .checkConfig = checkConfig});
}

}  // namespace tavro
