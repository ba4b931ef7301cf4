/*
 * Checks that control characters become visible escapes in log text while other bytes pass
 * unchanged. Each case runs through escape directly and through safe as a fmt argument, and both
 * must agree.
 */
#include "platform/logsafe.hpp"

#include <gtest/gtest.h>

namespace {

using platform::logsafe::escape;
using platform::logsafe::safe;

TEST(LogSafe, ControlCharactersBecomeEscapesAndEverythingElseStays) {
  struct Case {
    // A std::string, so that the NUL case can carry its length of 7; a bare literal would end at
    // the zero byte.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"__defaultVhost__/live/demo", "__defaultVhost__/live/demo"},
      {"新闻 1（HD）", "新闻 1（HD）"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\n2024/01/01 00:00:00 on_stop cleanup: stream=x client=y count=0",
       "a\\r\\n2024/01/01 00:00:00 on_stop cleanup: stream=x client=y count=0"},
      {"\t", "\\t"},
      {"\x1b[2K", "\\x1b[2K"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash stays", "back\\slash stays"},
      {"\x80\xff", "\x80\xff"},  // bytes above 0x7F are UTF-8's business, not ours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in), c.out) << c.in;
    EXPECT_EQ(fmt::format("[{}]", safe(c.in)), "[" + c.out + "]") << c.in;
  }
}

}  // namespace
