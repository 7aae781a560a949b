#include "tools/fwpack/compression.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <lzma.h>

#include "common/handles.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::LzmaStream;
using upgrader::utils::UniqueFd;

constexpr std::size_t kReadPiece = 64 * 1024;

// Files larger than one block are compressed as independent blocks of this
// size on several threads. The block size is fixed, so the bytes never
// depend on the number of threads; the dictionary is no larger than a
// block, which keeps the device's decoder (16 MiB limit) well inside it.
constexpr std::uint64_t kBlockSize = 4ull << 20;

// The preset's settings with a dictionary no larger than the content needs
// (a power of two, at least 4 KiB): the same stream format, far less memory
// to set up for the many small files of a root filesystem, and a smaller
// decoder footprint on the device. It depends on the size alone, so the
// output stays deterministic.
bool PresetOptions(unsigned int preset, std::uint64_t size, lzma_options_lzma& options) {
    if (lzma_lzma_preset(&options, preset)) return false;
    std::uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    while (dictionary < size && dictionary < options.dict_size) dictionary *= 2;
    if (dictionary < options.dict_size) options.dict_size = dictionary;
    return true;
}

// One block for a file up to kBlockSize; above it, blocks of kBlockSize
// compressed on up to threads threads.
bool StartEncoder(LzmaStream& xz, unsigned int preset, std::uint64_t size, unsigned int threads) {
    lzma_options_lzma options;
    if (!PresetOptions(preset, std::min(size, kBlockSize), options)) return false;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (size <= kBlockSize)
        return lzma_stream_encoder(xz.get(), filters, LZMA_CHECK_CRC64) == LZMA_OK;
    // A single thread still writes the blocked form: the bytes must not
    // depend on the thread count.
    const std::uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    lzma_mt mt{};
    mt.flags = 0;
    mt.block_size = kBlockSize;
    mt.timeout = 0;
    mt.filters = filters;
    mt.check = LZMA_CHECK_CRC64;
    mt.threads = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(threads, 1u), blocks));
    return lzma_stream_encoder_mt(xz.get(), &mt) == LZMA_OK;
}

}  // namespace

bool CompressFile(const std::string& path, std::uint64_t expectedSize, unsigned int preset,
                  unsigned int threads, Compressed& out, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    LzmaStream xz;
    if (!StartEncoder(xz, preset, expectedSize, threads)) {
        error = "cannot start the .xz encoder";
        return false;
    }
    Digest sha1(EVP_sha1());
    Compressed result;
    std::vector<unsigned char> in(kReadPiece), outBuf(kReadPiece);
    bool finished = false;
    lzma_action action = LZMA_RUN;
    while (!finished) {
        if (xz->avail_in == 0 && action == LZMA_RUN) {
            long long got = ReadUpTo(fd.get(), in.data(), in.size());
            if (got < 0) {
                error = "cannot read " + path + ": " + std::strerror(errno);
                return false;
            }
            sha1.Update(in.data(), static_cast<std::size_t>(got));
            result.size += static_cast<std::uint64_t>(got);
            xz->next_in = in.data();
            xz->avail_in = static_cast<std::size_t>(got);
            if (got == 0) action = LZMA_FINISH;
        }
        xz->next_out = outBuf.data();
        xz->avail_out = outBuf.size();
        const lzma_ret ret = lzma_code(xz.get(), action);
        result.blob.append(reinterpret_cast<const char*>(outBuf.data()),
                           outBuf.size() - xz->avail_out);
        if (ret == LZMA_STREAM_END) {
            finished = true;
        } else if (ret != LZMA_OK) {
            error = "compressing " + path + " failed (liblzma code " + std::to_string(ret) + ")";
            return false;
        }
    }
    if (result.size != expectedSize) {
        error = path + " changed size while it was read";
        return false;
    }
    result.sha1 = sha1.FinishHex();
    out = std::move(result);
    return true;
}

CompressionPipeline::CompressionPipeline(const std::vector<const TreeEntry*>& files,
                                         unsigned int threads, unsigned int preset)
    : files_(files),
      slots_(files.size()),
      preset_(preset),
      window_(threads * 2),
      freeEncoderThreads_(threads - 1) {
    bySize_.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) bySize_[i] = i;
    std::stable_sort(bySize_.begin(), bySize_.end(),
                     [&](std::size_t a, std::size_t b) { return files[a]->size > files[b]->size; });
    for (unsigned int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

CompressionPipeline::~CompressionPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool CompressionPipeline::Take(std::size_t i, Compressed& out, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return slots_[i].done; });
    Slot slot = std::move(slots_[i]);
    slots_[i] = Slot();
    slots_[i].started = true;
    slots_[i].done = true;
    held_ -= slot.charged;
    taken_ = i + 1;
    lock.unlock();
    wake_.notify_all();
    if (!slot.ok) {
        error = slot.error;
        return false;
    }
    out = std::move(slot.result);
    return true;
}

std::size_t CompressionPipeline::PickLocked() {
    if (taken_ < files_.size() && !slots_[taken_].started) return taken_;
    while (sizeCursor_ < bySize_.size() && slots_[bySize_[sizeCursor_]].started) ++sizeCursor_;
    if (sizeCursor_ < bySize_.size() && held_ < kHeldBytesCap) return bySize_[sizeCursor_];
    if (pathCursor_ < taken_) pathCursor_ = taken_;
    while (pathCursor_ < files_.size() && slots_[pathCursor_].started) ++pathCursor_;
    if (pathCursor_ < files_.size() && pathCursor_ < taken_ + window_) return pathCursor_;
    return kNone;
}

unsigned int CompressionPipeline::TakeEncoderThreadsLocked(std::uint64_t size) {
    if (size <= kBlockSize) return 1;
    const std::uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    const unsigned int extra = static_cast<unsigned int>(
        std::min<std::uint64_t>(blocks - 1, freeEncoderThreads_));
    freeEncoderThreads_ -= extra;
    return extra + 1;
}

void CompressionPipeline::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::size_t i = kNone;
        wake_.wait(lock, [&] {
            if (stop_ || started_ == files_.size()) return true;
            i = PickLocked();
            return i != kNone;
        });
        if (stop_ || i == kNone) return;
        slots_[i].started = true;
        ++started_;
        const unsigned int encoders = TakeEncoderThreadsLocked(files_[i]->size);
        lock.unlock();
        Slot slot;
        slot.ok = CompressFile(files_[i]->content, files_[i]->size, preset_, encoders, slot.result,
                               slot.error);
        lock.lock();
        slot.started = true;
        slot.done = true;
        slot.charged = slot.ok ? slot.result.blob.size() : 0;
        held_ += slot.charged;
        freeEncoderThreads_ += encoders - 1;
        slots_[i] = std::move(slot);
        lock.unlock();
        wake_.notify_all();
        lock.lock();
    }
}

}  // namespace vorn::fwpack
