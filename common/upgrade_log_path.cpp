// Alone in this file on purpose: see UpgradeLogPath() in log.h.
#include "common/log.h"
#include "common/paths.h"

namespace vorn::upgrader::utils {

const char* UpgradeLogPath() { return paths::kUpgradeLog; }

}  // namespace vorn::upgrader::utils
