// Bytes from the Redis server that holds the admission table: RESP replies
// read as the store reads them, each taken as a SCAN page and as a script's
// result.

#include "redis_link.hpp"
#include "redis_store.hpp"

#include <hiredis.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redisReader* reader = redisReaderCreate();
  if (!reader) return 0;
  seatcap::boundReplies(reader);
  if (redisReaderFeed(reader, reinterpret_cast<const char*>(data), size) == REDIS_OK) {
    for (int n = 0; n < 64; ++n) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK || !raw) break;
      seatcap::RedisReplyPtr reply(static_cast<redisReply*>(raw));
      std::string cursor = "unchanged";
      std::vector<std::string> keys;
      std::string err = seatcap::parseScanReply(*reply, "seatcap:~", cursor, keys);
      if (!err.empty() && (!keys.empty() || cursor != "unchanged")) std::abort();
      for (const auto& k : keys)
        if (std::string_view(k).starts_with("seatcap:~")) std::abort();
      auto result = seatcap::scriptReplyOf(*reply);
      std::size_t elements = reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0;
      if (result.values.size() + result.texts.size() != elements) std::abort();
    }
  }
  redisReaderFree(reader);
  return 0;
}
