/*
 * Serves reads from a descriptor out of one buffer, where the bytes from start_ up to end_ are
 * still unread and equal values mean it is empty. Read loops over refills until the request is
 * met, while ReadAvailable settles for what one successful read() brings. The end of the file and
 * an error are both remembered, and no read() is issued after either.
 */
#include "common/buffered_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

namespace vorn::upgrader::utils {

BufferedReader::BufferedReader(int fd)
    : fd_(fd), buffer_(new (std::nothrow) unsigned char[kBufferedReadSize]) {}

void BufferedReader::Refill() {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.get(), kBufferedReadSize);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = errno;
            return;
        }
        if (got == 0) atEnd_ = true;
        start_ = 0;
        end_ = static_cast<std::size_t>(got);
        return;
    }
}

ssize_t BufferedReader::Read(unsigned char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // An error met part way gives -1 even if done is above 0; the bytes already copied are not
        // reported.
        if (error_ != 0) {
            errno = error_;
            return -1;
        }
        if (start_ == end_) {
            if (atEnd_) break;
            if (!buffer_) {
                const ssize_t got = ::read(fd_, out + done, count - done);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) error_ = errno;
                if (got == 0) atEnd_ = true;
                if (got > 0) done += static_cast<std::size_t>(got);
                continue;
            }
            Refill();
            continue;
        }
        // With 30 bytes unread and 100 requested, 30 are copied now and the other 70 after a
        // refill.
        const std::size_t take = std::min(count - done, end_ - start_);
        std::memcpy(out + done, buffer_.get() + start_, take);
        start_ += take;
        done += take;
    }
    return static_cast<ssize_t>(done);
}

ssize_t BufferedReader::ReadAvailable(unsigned char* out, std::size_t count) {
    if (count == 0) return 0;
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    // Bypassing the buffer is allowed only when it is empty; otherwise later bytes would overtake
    // the unread ones.
    if (start_ == end_ && !atEnd_ && (!buffer_ || count >= kBufferedReadSize)) {
        for (;;) {
            const ssize_t got = ::read(fd_, out, count);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error_ = errno;
            if (got == 0) atEnd_ = true;
            return got;
        }
    }
    if (start_ == end_ && !atEnd_) Refill();
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    if (start_ == end_) return 0;
    const std::size_t take = std::min(count, end_ - start_);
    std::memcpy(out, buffer_.get() + start_, take);
    start_ += take;
    return static_cast<ssize_t>(take);
}

}  // namespace vorn::upgrader::utils
