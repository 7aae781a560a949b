// Flash layouts per origin, partition checks, configuration sector check.
#include "rootcheck/fs_validator.h"

namespace vorn::upgrader {

// Placeholder until the flash layer replaces this file: no device chosen.
void FSValidator::SelectFlashDevices() {}

// Placeholder until the flash layer replaces this file: nothing checked.
bool FSValidator::ValidateFlashLayout() { return true; }

// Placeholder until the flash layer replaces this file: nothing checked.
bool FSValidator::ValidateConfiguration() { return true; }

}  // namespace vorn::upgrader
