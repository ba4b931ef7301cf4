#include "report/report.hpp"

namespace tavro::report {

// Device status posting comes with its own work; the entry already calls it.
void Init() {}

}  // namespace tavro::report
