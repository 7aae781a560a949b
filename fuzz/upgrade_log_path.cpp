// The code under test logs to the upgrade log; a fuzzer on the host must
// never touch the device's fixed log path. Linked into every fuzzer, this
// definition takes the place of the library's (see UpgradeLogPath in
// common/log.h).
#include "common/log.h"

namespace vorn::upgrader::utils {

const char* UpgradeLogPath() { return "/dev/null"; }

}  // namespace vorn::upgrader::utils
