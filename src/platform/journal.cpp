/*
 * Matches a descriptor against JOURNAL_STREAM and puts priority marks on lines of text; the two
 * functions share no state.
 */
#include "platform/journal.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace platform::journal {

bool isJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (!env || !*env) return false;
  std::string_view s(env);
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto d = std::from_chars(s.data(), s.data() + colon, dev);
  auto i = std::from_chars(s.data() + colon + 1, s.data() + s.size(), ino);
  // from_chars stops at the first non-digit without an error, so the end pointers are compared
  // too: "12x:34" fails here.
  if (d.ec != std::errc() || d.ptr != s.data() + colon || i.ec != std::errc() ||
      i.ptr != s.data() + s.size())
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void appendPrefixed(std::string& out, std::string_view text, Priority priority) {
  char head[4] = {'<', static_cast<char>('0' + priority), '>', 0};
  while (!text.empty()) {
    auto nl = text.find('\n');
    // The line feed belongs to its line, so "a\nb" at priority 3 becomes "<3>a\n<3>b", and a final
    // line feed adds no bare mark.
    std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.append(head, 3);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

}  // namespace platform::journal
