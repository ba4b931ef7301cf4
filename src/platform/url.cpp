#include "platform/url.hpp"

// Boost.URL's compiled part, built into this one unit instead of a library
// of its own.
#include <boost/url/src.hpp>

namespace platform::url {

bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  auto valid = boost::urls::make_pct_string_view(boost::urls::string_view(in.data(), in.size()));
  if (!valid) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  out = valid->decode(opts);
  return true;
}

std::string percentEncode(std::string_view in) {
  return boost::urls::encode(boost::urls::string_view(in.data(), in.size()),
                             boost::urls::unreserved_chars);
}

}  // namespace platform::url
