// Streaming .xz decoding, bounded: the one decoder for the manifest's file
// contents and for the boot images. The caller says how many decoded bytes
// the content may have; one byte more stops the decoder at once, so a small
// hostile blob cannot fill a file system or hold the run. A failing write
// stops it at once as well. Memory stays bounded by the decoder's limit
// (16 MiB) and two 64 KiB blocks whatever the size of the content.
// Concatenated streams are accepted; the decoder stops at the end of the last.
//
// Nothing here logs: LogFailure writes the upgrade log lines for a failure,
// so other callers (a fuzz target) can use the decoder without a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sqlite3.h>

#include "common/sha1.h"

namespace vorn::upgrader::utils::xz {

inline constexpr std::uint64_t kDecoderMemoryLimit = 16777216;
// Compressed input is handed to the decoder in pieces of this size, and
// decoded output is written in blocks of this size.
inline constexpr std::size_t kPieceSize = 64 * 1024;
inline constexpr std::size_t kBlockSize = 64 * 1024;

// Copies length bytes of compressed input, starting at offset, into buffer.
using InputReader =
    std::function<bool(unsigned char* buffer, std::size_t length, std::size_t offset)>;

struct Input {
    std::size_t length = 0;
    InputReader read;
};

// The whole input in memory (data may be null when length is 0).
Input BufferInput(const void* data, std::size_t length);
// An open SQLite blob handle, read incrementally (sqlite3_blob_read), so the
// blob is never loaded whole. A null handle is empty input.
Input BlobInput(sqlite3_blob* blob);

enum class FailureKind {
    kDecoder,   // corrupt, truncated or empty input, memory limit: code = lzma_ret
    kTooLarge,  // the content decodes to more than the limit
    kWrite,     // a write failed: code = errno
    kNoMemory,  // the decoding blocks could not be had
};

struct Failure {
    FailureKind kind = FailureKind::kDecoder;
    int code = 0;
};

// Decodes input into fd, at most limit decoded bytes, and feeds every block
// written to digest (when not null) in one update. True when the last
// stream ended within the limit and every block was written whole; false
// with failure set otherwise (what was written stays in the file).
[[nodiscard]] bool DecodeToFd(int fd, const Input& input, std::uint64_t limit,
                              sha1::StreamDigest* digest, Failure& failure);

// Decodes into memory, at most limit bytes. out is replaced only on success.
[[nodiscard]] bool DecodeToBuffer(const void* data, std::size_t length, std::uint64_t limit,
                                  std::string& out, Failure& failure);

// The upgrade log lines for a failure while decoding into path:
//   "ERROR Code: <lzma_ret>"                           decoder error
//   "Content of \"<path>\" decodes to more than <limit> bytes: decoding stopped"
//   "Unable to write \"<path>\": Error <errno>"        write failure
//   "Unable to allocate decoding buffers for \"<path>\""
void LogFailure(const Failure& failure, const std::string& path, std::uint64_t limit);

}  // namespace vorn::upgrader::utils::xz
