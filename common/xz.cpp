/*
 * Both entry points run the same loop, Decode, which pulls compressed pieces through Input::read,
 * passes them to liblzma and pushes output blocks to a sink. One sink writes to a descriptor and
 * feeds the digest, the other appends to a string. The decoder, the limit check or a sink ends the
 * loop early by filling in the Failure, which a caller can pass to LogFailure. On failure the
 * descriptor may already hold earlier blocks, while the caller's string is unchanged.
 */
#include "common/xz.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include <lzma.h>

#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgrader::utils::xz {

namespace {

// Takes each decoded block; false (failure set) stops the decoding.
using OutputSink =
    std::function<bool(const unsigned char* data, std::size_t length, Failure& failure)>;

// Writes the block whole, repeating after short writes.
bool WriteBlock(int fd, const unsigned char* data, std::size_t length, Failure& failure) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 for a non-empty block sets no errno, so it is reported as EIO; retrying it
        // could loop forever.
        if (n <= 0) {
            failure = {FailureKind::kWrite, n < 0 ? errno : EIO};
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// How much room the next decoder call may fill: never more than one byte
// beyond the limit in all, so an oversized content is caught after one
// byte too many, whatever its real size.
std::size_t Room(std::size_t free, std::uint64_t limit, std::uint64_t decoded) {
    // Cannot wrap, because Decode returns as soon as decoded passes limit. With limit 100 and 60
    // bytes decoded, 40 are allowed and the room is 41, so a 41st byte shows the excess. At
    // exactly the limit the room is 1, which lets the decoder still reach the end of the stream.
    const std::uint64_t allowed = limit - decoded;
    return allowed >= free ? free : static_cast<std::size_t>(allowed) + 1;
}

bool Decode(const Input& input, std::uint64_t limit, const OutputSink& sink, Failure& failure) {
    // The nothrow form turns a failed allocation into kNoMemory instead of an exception.
    std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[kPieceSize]);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[kBlockSize]);
    if (!in || !out) {
        failure = {FailureKind::kNoMemory, 0};
        return false;
    }
    LzmaStream stream;
    // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only once it has been given
    // LZMA_FINISH, so the action must change when the input runs out.
    const lzma_ret init = lzma_stream_decoder(stream.get(), kDecoderMemoryLimit, LZMA_CONCATENATED);
    if (init != LZMA_OK) {
        failure = {FailureKind::kDecoder, static_cast<int>(init)};
        return false;
    }
    std::size_t inputLength = input.length;
    std::size_t offset = 0;
    std::size_t filled = 0;  // of the output block
    std::uint64_t decoded = 0;
    // Empty input never enters the refill below, where the action is otherwise switched, so it has
    // to start with LZMA_FINISH.
    lzma_action action = inputLength == 0 ? LZMA_FINISH : LZMA_RUN;
    for (;;) {
        // Refilled only when the last piece is used up, since next_in points into this same
        // buffer.
        if (stream->avail_in == 0 && offset < inputLength) {
            const std::size_t piece = std::min(kPieceSize, inputLength - offset);
            if (!input.read(in.get(), piece, offset)) {
                // Unreadable input ends the input here; the decoder then
                // reports the stream as truncated.
                inputLength = offset;
            } else {
                stream->next_in = in.get();
                stream->avail_in = piece;
                offset += piece;
            }
            if (offset == inputLength) action = LZMA_FINISH;
        }
        // At least 1 on every pass: a full block is flushed below before the loop comes round
        // again.
        const std::size_t room = Room(kBlockSize - filled, limit, decoded);
        stream->next_out = out.get() + filled;
        stream->avail_out = room;
        const lzma_ret result = lzma_code(stream.get(), action);
        const std::size_t produced = room - stream->avail_out;
        filled += produced;
        decoded += produced;
        // Checked before the sink is called, so the block holding the excess byte is not
        // delivered, though earlier full blocks were.
        if (decoded > limit) {
            failure = {FailureKind::kTooLarge, 0};
            return false;
        }
        // Comes before the result is judged so that the last, shorter block is delivered too:
        // 150000 decoded bytes reach the sink as 65536, 65536 and 18928. After a decoder error a
        // partly filled block is dropped.
        if (filled == kBlockSize || (result == LZMA_STREAM_END && filled > 0)) {
            if (!sink(out.get(), filled, failure)) return false;
            filled = 0;
        }
        if (result == LZMA_STREAM_END) return true;
        if (result != LZMA_OK) {
            failure = {FailureKind::kDecoder, static_cast<int>(result)};
            return false;
        }
    }
}

}  // namespace

// Keeps the pointer and makes no copy, so the data must outlive the Input. Null data counts as
// empty whatever length says.
Input BufferInput(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return {bytes ? length : 0, [bytes](unsigned char* buffer, std::size_t n, std::size_t offset) {
                std::memcpy(buffer, bytes + offset, n);
                return true;
            }};
}

// The handle is borrowed and must stay open while the Input is read. Offsets stay below a size
// that came from an int, so the casts back to int lose nothing.
Input BlobInput(sqlite3_blob* blob) {
    const int size = blob ? sqlite3_blob_bytes(blob) : 0;
    return {size > 0 ? static_cast<std::size_t>(size) : 0,
            [blob](unsigned char* buffer, std::size_t n, std::size_t offset) {
                return sqlite3_blob_read(blob, buffer, static_cast<int>(n),
                                         static_cast<int>(offset)) == SQLITE_OK;
            }};
}

bool DecodeToFd(int fd, const Input& input, std::uint64_t limit, sha1::StreamDigest* digest,
                Failure& failure) {
    return Decode(
        input, limit,
        [fd, digest](const unsigned char* data, std::size_t length, Failure& failed) {
            // Written first, so the digest only takes in blocks that reached the descriptor whole.
            if (!WriteBlock(fd, data, length, failed)) return false;
            if (digest && !digest->Update(data, length)) {
                failed = {FailureKind::kNoMemory, 0};
                return false;
            }
            return true;
        },
        failure);
}

bool DecodeToBuffer(const void* data, std::size_t length, std::uint64_t limit, std::string& out,
                    Failure& failure) {
    std::string decoded;
    const bool ok = Decode(
        BufferInput(data, length), limit,
        [&decoded](const unsigned char* block, std::size_t n, Failure& failed) {
            try {
                decoded.append(reinterpret_cast<const char*>(block), n);
            } catch (const std::exception&) {  // bad_alloc, or length_error beyond max_size()
                failed = {FailureKind::kNoMemory, 0};
                return false;
            }
            return true;
        },
        failure);
    // Decoding into a local string first is what leaves out alone when a later block fails.
    if (ok) out = std::move(decoded);
    return ok;
}

void LogFailure(const Failure& failure, const std::string& path, std::uint64_t limit) {
    switch (failure.kind) {
        case FailureKind::kDecoder:
            LogToUpgradeLog("ERROR Code: " + std::to_string(failure.code));
            return;
        case FailureKind::kTooLarge:
            LogToUpgradeLog("Content of \"" + path + "\" decodes to more than " +
                            std::to_string(limit) + " bytes: decoding stopped");
            return;
        case FailureKind::kWrite:
            LogToUpgradeLog("Unable to write \"" + path + "\": Error " +
                            std::to_string(failure.code));
            return;
        case FailureKind::kNoMemory:
            LogToUpgradeLog("Unable to allocate decoding buffers for \"" + path + "\"");
            return;
    }
}

}  // namespace vorn::upgrader::utils::xz
