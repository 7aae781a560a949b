// Reads a descriptor through one fixed buffer, so callers can work in small
// logical pieces while the kernel sees a few large read() calls. Memory stays
// bounded by the buffer whatever the file's size.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/types.h>

namespace vorn::upgrader::utils {

inline constexpr std::size_t kBufferedReadSize = 64 * 1024;

class BufferedReader {
public:
    // fd stays owned by the caller and must outlive the reader. Reading
    // starts at the descriptor's current offset.
    explicit BufferedReader(int fd);
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // Delivers count bytes, fewer only when the file ends first. -1 when a
    // read() fails (errno tells why); the reader is then spent and fails
    // again on every later call. Interrupted reads are retried.
    [[nodiscard]] ssize_t Read(unsigned char* out, std::size_t count);

    // Up to count bytes, at least one unless the file has ended (0) or a
    // read() failed (-1): what the buffer holds, or, when it is empty, one
    // read() straight into out for a request of a whole buffer or more
    // (such bytes gain nothing from a copy through the buffer).
    [[nodiscard]] ssize_t ReadAvailable(unsigned char* out, std::size_t count);

private:
    // One read() into the emptied buffer; records the end or the error.
    void Refill();

    int fd_;
    // Without memory for the buffer, reads go straight to the descriptor.
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    int error_ = 0;
};

}  // namespace vorn::upgrader::utils
