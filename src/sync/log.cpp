#include "sync/log.hpp"

namespace tavro::sync {

void CleanupLogFiles(const std::string&, std::int64_t, std::int64_t) {}

}  // namespace tavro::sync
