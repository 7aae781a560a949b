#include "common/handles.h"

#include <unistd.h>
#include <cerrno>

namespace vorn::upgrader::utils {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close() fails; never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

bool UniqueFd::close() {
    if (fd_ < 0) return false;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR;
}

}  // namespace vorn::upgrader::utils
