#include "report/report.hpp"

namespace tavro::report {

// Device status posting and the monitoring endpoints come with their own
// work; the entry already calls both.
void Init() {}

std::vector<std::pair<std::string, platform::http::Handler>> Routes() {
  return {};
}

}  // namespace tavro::report
