#include "sync/publish.hpp"

namespace tavro::sync {

void initPublish() {}

}  // namespace tavro::sync
