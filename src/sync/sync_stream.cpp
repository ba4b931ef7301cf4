#include "sync/sync.hpp"

namespace tavro::sync {

void syncStream() {}

}  // namespace tavro::sync
