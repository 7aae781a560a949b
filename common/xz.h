// Streaming .xz decoding into a file: the one decoder for the manifest's file
// contents and for the boot images. Input is handed over in pieces of 8192
// bytes and output collected in an 8192-byte block, so memory stays bounded
// by the decoder's limit (16 MiB) whatever the size of the content.
// Concatenated streams are accepted; the decoder stops at the end of the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sqlite3.h>

namespace vorn::upgrader::utils::xz {

inline constexpr std::uint64_t kDecoderMemoryLimit = 16777216;
inline constexpr std::size_t kPieceSize = 8192;

// Copies length bytes of compressed input, starting at offset, into buffer.
using InputReader =
    std::function<bool(unsigned char* buffer, std::size_t length, std::size_t offset)>;

struct Destination {
    // The file normally written: created write-only (mode less the umask) or
    // truncated.
    std::string path;
    // When opening path fails with ETXTBSY (a running program), this file is
    // removed and written in its place instead. Empty: no fallback.
    std::string busyFallback;
    unsigned int mode = 0666;
    // Log "Unlinking \"<busyFallback>\": File was Busy" when falling back.
    bool reportBusy = false;
    // Set the compression flag on the file before any content is written.
    bool compress = false;
};

// Decodes inputLength bytes read through read into the destination. Logs
// "Unable to open \"<path>\": Error <errno>" when no file could be opened,
// and "ERROR Code: <lzma_ret>" for a decoder error (corrupt or truncated data,
// memory limit, empty input); a partly written file stays on disk then.
// writtenPath receives the file that was opened (path, or busyFallback) as
// soon as one was, so the caller can clean up after a failed decode.
[[nodiscard]] bool DecodeToFile(const Destination& destination, std::size_t inputLength,
                                const InputReader& read, std::string& writtenPath);

// The whole input is in memory.
[[nodiscard]] bool DecodeBufferToFile(const Destination& destination, const void* data,
                                      std::size_t length, std::string& writtenPath);

// The input is an open SQLite blob handle, read incrementally
// (sqlite3_blob_read), so the blob is never loaded whole.
[[nodiscard]] bool DecodeBlobToFile(const Destination& destination, sqlite3_blob* blob,
                                    std::string& writtenPath);

}  // namespace vorn::upgrader::utils::xz
