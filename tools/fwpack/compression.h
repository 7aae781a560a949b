// The .xz form of the manifest's contents: one file compressed with its
// SHA-1 taken in the same read, and the pipeline that compresses a tree's
// files on several threads while they are inserted in path order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

struct Compressed {
    std::string blob;
    std::string sha1;
    std::uint64_t size = 0;
};

// Reads a file once, taking its SHA-1 and its .xz form together; a file
// above one block is compressed as independent blocks on up to threads
// threads. False with error set when it cannot be read, does not compress,
// or is not expectedSize bytes long.
[[nodiscard]] bool CompressFile(const std::string& path, std::uint64_t expectedSize,
                                unsigned int preset, unsigned int threads, Compressed& out,
                                std::string& error);

// Compresses the files on several threads while the main thread inserts them
// in path order, so that the database's bytes never depend on the threads.
// Workers start the largest files first, so that one slow file does not run
// alone at the end. Finished results wait for their turn in memory: that is
// bounded by their bytes, not by a count of files, so a few large files
// cannot hold the many small ones up.
class CompressionPipeline {
public:
    CompressionPipeline(const std::vector<const TreeEntry*>& files, unsigned int threads,
                        unsigned int preset);
    ~CompressionPipeline();
    CompressionPipeline(const CompressionPipeline&) = delete;
    CompressionPipeline& operator=(const CompressionPipeline&) = delete;

    // The result for file i, waiting for it; call in order 0, 1, 2, ...
    [[nodiscard]] bool Take(std::size_t i, Compressed& out, std::string& error);

private:
    // Compressed bytes of finished results not yet inserted; past it, workers
    // only take the files the main thread inserts next.
    static constexpr std::uint64_t kHeldBytesCap = 256ull << 20;
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    struct Slot {
        bool started = false;
        bool done = false;
        bool ok = false;
        std::uint64_t charged = 0;
        Compressed result;
        std::string error;
    };

    // The next file to start, or kNone to wait. The file the main thread
    // waits for goes first, so the pipeline always moves on; then the
    // largest files while the held results are under the cap; past it, the
    // next few in path order, which the main thread frees soonest.
    std::size_t PickLocked();

    // The encoder threads for a file: the worker's own and, for a file of
    // several blocks, as many more as are free. The bytes do not depend on it.
    unsigned int TakeEncoderThreadsLocked(std::uint64_t size);

    void Work();

    const std::vector<const TreeEntry*>& files_;
    std::vector<std::size_t> bySize_;  // indexes into files_, largest first
    std::vector<Slot> slots_;
    const unsigned int preset_;
    const std::size_t window_;    // files past the main thread's, once the cap is reached
    std::size_t sizeCursor_ = 0;  // bySize_ before it is all started
    std::size_t pathCursor_ = 0;  // files_ before it is all started
    std::size_t started_ = 0;
    // Threads beyond the workers' own that the encoders of large files may
    // start: all large files together use no more than --threads, which
    // bounds the memory (some 50 MiB per encoder thread at preset 6).
    unsigned int freeEncoderThreads_ = 0;
    std::size_t taken_ = 0;
    std::uint64_t held_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> workers_;
};

}  // namespace vorn::fwpack
