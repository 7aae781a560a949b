// The fixed pause that separates the boot volume and bootloader operations.
#pragma once

#include <time.h>

#include <cerrno>

namespace vorn::upgrader {

// 250 ms, resumed after a signal so that the full time always passes.
inline void PauseBetweenFlashOperations() {
    timespec remaining{0, 250000000};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace vorn::upgrader
