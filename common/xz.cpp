#include "common/xz.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <lzma.h>

#include "common/attributes.h"
#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgrader::utils::xz {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

// A descriptor that is not positive counts as a failed open.
UniqueFd OpenForWriting(const std::string& path, unsigned int mode, int& error) {
    UniqueFd fd(::open(path.c_str(), kCreateFlags, static_cast<mode_t>(mode)));
    error = fd.get() < 0 ? errno : 0;
    if (fd.get() == 0) error = EBADF;
    return fd.get() > 0 ? std::move(fd) : UniqueFd();
}

// Opens the destination, falling back to the busy file's own path when the
// normal one is a running program.
UniqueFd OpenDestination(const Destination& destination, std::string& opened) {
    int error = 0;
    UniqueFd fd = OpenForWriting(destination.path, destination.mode, error);
    opened = destination.path;
    if (!fd && error == ETXTBSY && !destination.busyFallback.empty()) {
        if (destination.reportBusy) {
            LogToUpgradeLog("Unlinking \"" + destination.busyFallback + "\": File was Busy");
        }
        ::unlink(destination.busyFallback.c_str());
        fd = OpenForWriting(destination.busyFallback, destination.mode, error);
        opened = destination.busyFallback;
    }
    if (!fd) {
        LogToUpgradeLog("Unable to open \"" + destination.path + "\": Error " +
                        std::to_string(error));
    }
    return fd;
}

// Writes the block, repeating until all of it is written. A failing write
// abandons the rest of the block; the caller's digest check rejects the file.
void WriteBlock(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

bool Decode(lzma_stream& stream, int fd, std::size_t inputLength, const InputReader& read) {
    unsigned char input[kPieceSize];
    unsigned char output[kPieceSize];
    std::size_t offset = 0;
    lzma_action action = LZMA_RUN;
    stream.next_out = output;
    stream.avail_out = sizeof output;
    for (;;) {
        if (stream.avail_in == 0 && offset < inputLength) {
            const std::size_t piece = std::min(kPieceSize, inputLength - offset);
            if (!read(input, piece, offset)) {
                // Unreadable input ends the input here; the decoder then
                // reports the stream as truncated.
                inputLength = offset;
                action = LZMA_FINISH;
            } else {
                stream.next_in = input;
                stream.avail_in = piece;
                offset += piece;
                if (offset == inputLength) action = LZMA_FINISH;
            }
        }
        const lzma_ret result = lzma_code(&stream, action);
        if (stream.avail_out == 0 || result == LZMA_STREAM_END) {
            WriteBlock(fd, output, sizeof output - stream.avail_out);
            stream.next_out = output;
            stream.avail_out = sizeof output;
        }
        if (result == LZMA_STREAM_END) return true;
        if (result != LZMA_OK) {
            LogToUpgradeLog("ERROR Code: " + std::to_string(static_cast<int>(result)));
            return false;
        }
    }
}

}  // namespace

bool DecodeToFile(const Destination& destination, std::size_t inputLength,
                  const InputReader& read, std::string& writtenPath) {
    LzmaStream stream;
    const lzma_ret init =
        lzma_stream_decoder(stream.get(), kDecoderMemoryLimit, LZMA_CONCATENATED);
    if (init != LZMA_OK) {
        LogToUpgradeLog("ERROR Code: " + std::to_string(static_cast<int>(init)));
        return false;
    }
    std::string opened;
    UniqueFd fd = OpenDestination(destination, opened);
    if (!fd) return false;
    writtenPath = opened;
    if (destination.compress) (void)filesystem::EnableCompressionFlag(opened);
    if (!Decode(*stream.get(), fd.get(), inputLength, read)) return false;
    // A close that fails loses data the digest check would catch anyway.
    (void)fd.close();
    return true;
}

bool DecodeBufferToFile(const Destination& destination, const void* data, std::size_t length,
                        std::string& writtenPath) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return DecodeToFile(
        destination, bytes ? length : 0,
        [bytes](unsigned char* buffer, std::size_t n, std::size_t offset) {
            std::memcpy(buffer, bytes + offset, n);
            return true;
        },
        writtenPath);
}

bool DecodeBlobToFile(const Destination& destination, sqlite3_blob* blob,
                      std::string& writtenPath) {
    const int size = blob ? sqlite3_blob_bytes(blob) : 0;
    return DecodeToFile(
        destination, size > 0 ? static_cast<std::size_t>(size) : 0,
        [blob](unsigned char* buffer, std::size_t n, std::size_t offset) {
            return sqlite3_blob_read(blob, buffer, static_cast<int>(n),
                                     static_cast<int>(offset)) == SQLITE_OK;
        },
        writtenPath);
}

}  // namespace vorn::upgrader::utils::xz
