/*
 * Matches argv against a fixed set of commands, prints through the caller's texts and callbacks,
 * and returns the exit status for main to pass on.
 */
#include "platform/commands.hpp"

namespace platform::commands {
namespace {

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

int run(int argc, char** argv, const Commands& c) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (argc == 2 && cmd == "--version") {
    print(stdout, std::string(c.version) + "\n");
    return 0;
  }
  if (argc == 2 && cmd == "--help") {
    print(stdout, std::string(c.usage) + "\n" + c.help());
    return 0;
  }
  if ((argc == 2 || argc == 3) && cmd == "--check-config") {
    std::string out;
    // The callback fills `out` and picks the status; defaultConfig runs only when no PATH was
    // given.
    int status = c.checkConfig(argc == 3 ? std::string(argv[2]) : c.defaultConfig(), out);
    print(stdout, out);
    return status;
  }
  print(stderr, c.usage);
  return 2;
}

}  // namespace platform::commands
