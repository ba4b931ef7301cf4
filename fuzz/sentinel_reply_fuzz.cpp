// Bytes from a sentinel: RESP replies read as the watcher reads them, each
// taken as the answer to get-master-addr-by-name and as a +switch-master
// message.

#include "redis_link.hpp"
#include "sentinel.hpp"

#include <hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redisReader* reader = redisReaderCreate();
  if (!reader) return 0;
  seatcap::boundReplies(reader);
  if (redisReaderFeed(reader, reinterpret_cast<const char*>(data), size) == REDIS_OK) {
    const seatcap::RedisNode sentinel{"127.0.0.1", seatcap::kSentinelPort};
    for (int n = 0; n < 64; ++n) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK || !raw) break;
      seatcap::RedisReplyPtr reply(static_cast<redisReply*>(raw));
      seatcap::RedisNode node;
      seatcap::primaryFromReply(*reply, sentinel, "mymaster", node);
      seatcap::switchFromMessage(*reply, "mymaster", node);
    }
  }
  redisReaderFree(reader);
  return 0;
}
