// fwpack manifest: describes a root filesystem tree, and the boot images per
// board, as the manifest database that the validator brings a device to.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lzma.h>
#include <sqlite3.h>

#include "common/handles.h"
#include "manifest/check.h"
#include "manifest/statements.h"
#include "manifest/writer.h"
#include "tools/fwpack/board_file.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/previous_releases.h"
#include "tools/fwpack/support.h"
#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::LzmaStream;
using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
using upgrader::utils::UniqueFd;

// The device decodes with a 16 MiB memory limit; presets above 6 need more.
constexpr unsigned int kDefaultPreset = 6;
constexpr unsigned int kHighestPreset = 6;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::uint64_t kLargestFile = std::numeric_limits<std::uint32_t>::max();
// The longest name a directory entry of the device's file systems may have.
constexpr std::size_t kDeviceNameBytes = 255;

// Files larger than one block are compressed as independent blocks of this
// size on several threads. The block size is fixed, so the bytes never
// depend on the number of threads; the dictionary is no larger than a
// block, which keeps the device's decoder (16 MiB limit) well inside it.
constexpr std::uint64_t kBlockSize = 4ull << 20;

struct Compressed {
    std::string blob;
    std::string sha1;
    std::uint64_t size = 0;
};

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
    if (size <= kBlockSize) return lzma_stream_encoder(xz.get(), filters, LZMA_CHECK_CRC64) == LZMA_OK;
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

// Reads a file once, taking its SHA-1 and its .xz form together.
bool CompressFile(const std::string& path, std::uint64_t expectedSize, unsigned int preset, unsigned int threads,
                  Compressed& out, std::string& error) {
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
        result.blob.append(reinterpret_cast<const char*>(outBuf.data()), outBuf.size() - xz->avail_out);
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

class ManifestDb {
public:
    bool Open(const std::string& path, std::string& error) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK) {
            error = "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
            return false;
        }
        // The file is staged and renamed only once complete, so no journal is
        // needed. The layout settings are given rather than taken from the
        // library's compiled-in defaults, so that the same rows give the same
        // bytes wherever the manifest is made. Pointer-map pages let a reader
        // find the next page of a row's content without reading the page
        // before it: the extension's columns follow the content column, and
        // every read of them walks the content's pages.
        return Exec("PRAGMA page_size=4096", error) && Exec("PRAGMA encoding='UTF-8'", error) &&
               Exec("PRAGMA auto_vacuum=INCREMENTAL", error) && Exec("PRAGMA journal_mode=OFF", error) &&
               Exec("PRAGMA synchronous=OFF", error) && Exec("BEGIN", error);
    }

    bool Exec(const char* sql, std::string& error) {
        char* message = nullptr;
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
            error = std::string("writing the manifest failed: ") + (message ? message : sqlite3_errmsg(db_.get()));
            sqlite3_free(message);
            return false;
        }
        return true;
    }

    bool Prepare(const char* sql, SqliteStmt& stmt, std::string& error) {
        if (!manifest::Prepare(db_.get(), sql, stmt)) {
            error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db_.get());
            return false;
        }
        return true;
    }

    bool Step(SqliteStmt& stmt, std::string& error) {
        const int rc = sqlite3_step(stmt.get());
        sqlite3_reset(stmt.get());
        sqlite3_clear_bindings(stmt.get());
        if (rc != SQLITE_DONE) {
            error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db_.get());
            return false;
        }
        return true;
    }

    bool Close(std::string& error) {
        const int rc = sqlite3_close(db_.release());
        if (rc != SQLITE_OK) {
            error = std::string("closing the manifest failed: ") + sqlite3_errstr(rc);
            return false;
        }
        return true;
    }

    sqlite3* Get() const { return db_.get(); }

private:
    SqliteDb db_;
};

// A private folder beside the output for a tarball's file contents while
// they are compressed; removed with everything in it when it goes away.
class TemporaryFolder {
public:
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        if (path_.empty()) return;
        if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path_.c_str()), ::closedir); dir) {
            while (const dirent* e = ::readdir(dir.get())) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    ::unlinkat(::dirfd(dir.get()), e->d_name, 0);
                }
            }
        }
        ::rmdir(path_.c_str());
    }

    [[nodiscard]] bool Create(const std::string& prefix, std::string& error) {
        std::string name = prefix + "XXXXXX";
        if (!::mkdtemp(name.data())) {
            error = "cannot make a temporary folder " + name + ": " + std::strerror(errno);
            return false;
        }
        path_ = name;
        return true;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

void BindText(SqliteStmt& stmt, int column, const std::string& text) {
    sqlite3_bind_text(stmt.get(), column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindOptional(SqliteStmt& stmt, int column, const std::optional<long long>& value) {
    if (value) {
        sqlite3_bind_int64(stmt.get(), column, *value);
    } else {
        sqlite3_bind_null(stmt.get(), column);
    }
}

// Compresses the files on several threads while the main thread inserts them
// in path order, so that the database's bytes never depend on the threads.
// Workers start the largest files first, so that one slow file does not run
// alone at the end. Finished results wait for their turn in memory: that is
// bounded by their bytes, not by a count of files, so a few large files
// cannot hold the many small ones up.
class CompressionPipeline {
public:
    CompressionPipeline(const std::vector<const TreeEntry*>& files, unsigned int threads, unsigned int preset)
        : files_(files), slots_(files.size()), preset_(preset), window_(threads * 2), freeEncoderThreads_(threads - 1) {
        bySize_.resize(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) bySize_[i] = i;
        std::stable_sort(bySize_.begin(), bySize_.end(),
                         [&](std::size_t a, std::size_t b) { return files[a]->size > files[b]->size; });
        for (unsigned int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~CompressionPipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // The result for file i, waiting for it; call in order 0, 1, 2, ...
    bool Take(std::size_t i, Compressed& out, std::string& error) {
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
    std::size_t PickLocked() {
        if (taken_ < files_.size() && !slots_[taken_].started) return taken_;
        while (sizeCursor_ < bySize_.size() && slots_[bySize_[sizeCursor_]].started) ++sizeCursor_;
        if (sizeCursor_ < bySize_.size() && held_ < kHeldBytesCap) return bySize_[sizeCursor_];
        if (pathCursor_ < taken_) pathCursor_ = taken_;
        while (pathCursor_ < files_.size() && slots_[pathCursor_].started) ++pathCursor_;
        if (pathCursor_ < files_.size() && pathCursor_ < taken_ + window_) return pathCursor_;
        return kNone;
    }

    // The encoder threads for a file: the worker's own and, for a file of
    // several blocks, as many more as are free. The bytes do not depend on it.
    unsigned int TakeEncoderThreadsLocked(std::uint64_t size) {
        if (size <= kBlockSize) return 1;
        const std::uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
        const unsigned int extra =
            static_cast<unsigned int>(std::min<std::uint64_t>(blocks - 1, freeEncoderThreads_));
        freeEncoderThreads_ -= extra;
        return extra + 1;
    }

    void Work() {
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
            slot.ok = CompressFile(files_[i]->content, files_[i]->size, preset_, encoders, slot.result, slot.error);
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

    const std::vector<const TreeEntry*>& files_;
    std::vector<std::size_t> bySize_;  // indexes into files_, largest first
    std::vector<Slot> slots_;
    const unsigned int preset_;
    const std::size_t window_;  // files past the main thread's, once the cap is reached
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

struct Totals {
    std::size_t dirs = 0, files = 0, links = 0, nodes = 0, hardlinks = 0, xattrs = 0, images = 0;
    std::uint64_t bytes = 0, compressed = 0;
};

void BindMode(SqliteStmt& stmt, int column, const TreeEntry& e) {
    sqlite3_bind_int(stmt.get(), column, static_cast<int>(e.mode & 0777));
    sqlite3_bind_int(stmt.get(), column + 1, static_cast<int>(e.mode));
}

void BindOwner(SqliteStmt& stmt, int column, const TreeEntry& e) {
    sqlite3_bind_int64(stmt.get(), column, e.uid);
    sqlite3_bind_int64(stmt.get(), column + 1, e.gid);
}

struct TreeStatements {
    SqliteStmt dir, file, link, node, hardlink, xattr, mountPoint;

    bool Prepare(ManifestDb& db, std::string& error) {
        return db.Prepare("INSERT INTO dirs (path, perm, mode, uid, gid) VALUES (?, ?, ?, ?, ?)", dir, error) &&
               db.Prepare("INSERT INTO files (path, perm, mode, uid, gid, sha1sum, size, file) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          file, error) &&
               db.Prepare("INSERT INTO links (path, target, uid, gid) VALUES (?, ?, ?, ?)", link, error) &&
               db.Prepare("INSERT INTO nodes (path, kind, major, minor, mode, uid, gid) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          node, error) &&
               db.Prepare("INSERT INTO hardlinks (path, target) VALUES (?, ?)", hardlink, error) &&
               db.Prepare("INSERT INTO xattrs (path, name, value) VALUES (?, ?, ?)", xattr, error) &&
               db.Prepare("INSERT INTO mountPoints (path) VALUES (?)", mountPoint, error);
    }
};

bool InsertEntry(ManifestDb& db, TreeStatements& s, const TreeEntry& e, Totals& totals, std::string& error) {
    switch (e.kind) {
        case TreeEntry::kDir:
            BindText(s.dir, 1, e.path);
            BindMode(s.dir, 2, e);
            BindOwner(s.dir, 4, e);
            if (!db.Step(s.dir, error)) return false;
            ++totals.dirs;
            break;
        case TreeEntry::kLink:
            BindText(s.link, 1, e.path);
            BindText(s.link, 2, e.target);
            BindOwner(s.link, 3, e);
            if (!db.Step(s.link, error)) return false;
            ++totals.links;
            break;
        case TreeEntry::kNode:
            BindText(s.node, 1, e.path);
            BindText(s.node, 2, e.nodeKind);
            sqlite3_bind_int64(s.node.get(), 3, e.major);
            sqlite3_bind_int64(s.node.get(), 4, e.minor);
            sqlite3_bind_int(s.node.get(), 5, static_cast<int>(e.mode));
            BindOwner(s.node, 6, e);
            if (!db.Step(s.node, error)) return false;
            ++totals.nodes;
            break;
        case TreeEntry::kHardlink:
            BindText(s.hardlink, 1, e.path);
            BindText(s.hardlink, 2, e.target);
            if (!db.Step(s.hardlink, error)) return false;
            ++totals.hardlinks;
            break;
        case TreeEntry::kFile:
            break;  // with its content, in InsertFiles
    }
    for (const auto& [name, value] : e.xattrs) {
        BindText(s.xattr, 1, e.path);
        BindText(s.xattr, 2, name);
        sqlite3_bind_blob(s.xattr.get(), 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (!db.Step(s.xattr, error)) return false;
        ++totals.xattrs;
    }
    return true;
}

bool InsertFiles(ManifestDb& db, TreeStatements& s, const std::vector<const TreeEntry*>& files, unsigned int threads,
                 unsigned int preset, Totals& totals, std::string& error) {
    std::uint64_t bytes = 0;
    for (const TreeEntry* e : files) bytes += e->size;
    Progress progress("compressing files", bytes);
    CompressionPipeline pipeline(files, threads, preset);
    for (std::size_t i = 0; i < files.size(); ++i) {
        Compressed c;
        if (!pipeline.Take(i, c, error)) return false;
        const TreeEntry& e = *files[i];
        if (!e.sha1.empty() && e.sha1 != c.sha1) {
            error = e.content + " (the content of " + e.path + ") changed after it was read from the tarball";
            return false;
        }
        BindText(s.file, 1, e.path);
        BindMode(s.file, 2, e);
        BindOwner(s.file, 4, e);
        BindText(s.file, 6, c.sha1);
        sqlite3_bind_int64(s.file.get(), 7, static_cast<sqlite3_int64>(c.size));
        sqlite3_bind_blob(s.file.get(), 8, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_STATIC);
        if (!db.Step(s.file, error)) return false;
        ++totals.files;
        totals.bytes += c.size;
        totals.compressed += c.blob.size();
        progress.Advance(c.size);
    }
    return true;
}

// Rows in path order per table, whatever the threads: dirs, links, nodes,
// hard links, attributes and mount points first, then the files as their
// compression finishes in path order.
bool InsertTree(ManifestDb& db, const Tree& tree, unsigned int threads, unsigned int preset, Totals& totals,
                std::string& error) {
    TreeStatements s;
    if (!s.Prepare(db, error)) return false;
    std::vector<const TreeEntry*> files;
    for (const TreeEntry& e : tree.entries) {
        if (e.kind == TreeEntry::kFile) files.push_back(&e);
        if (!InsertEntry(db, s, e, totals, error)) return false;
    }
    for (const std::string& path : tree.mountPoints) {
        BindText(s.mountPoint, 1, path);
        if (!db.Step(s.mountPoint, error)) return false;
    }
    return InsertFiles(db, s, files, threads, preset, totals, error);
}

bool InsertBoards(ManifestDb& db, const std::vector<BoardVariant>& boards, unsigned int preset,
                  unsigned int threads, Totals& totals, std::string& error) {
    SqliteStmt type, image, map;
    if (!db.Prepare("INSERT INTO fileType (id, type) VALUES (?, ?)", type, error) ||
        !db.Prepare("INSERT INTO systemFile (id, name, sha1sum, file, size) VALUES (?, ?, ?, ?, ?)", image, error) ||
        !db.Prepare("INSERT INTO systemMap (systemFileID, file_type, mainboard_id, mainboard_rev, mainboard_mod, "
                    "subboard_id, subboard_rev, subboard_mod) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    map, error)) {
        return false;
    }
    int typeId = 0;
    for (const char* word : kImageTypes) {
        sqlite3_bind_int(type.get(), 1, ++typeId);
        sqlite3_bind_text(type.get(), 2, word, -1, SQLITE_STATIC);
        if (!db.Step(type, error)) return false;
    }
    // One row per distinct image (name and source), in order of first use.
    std::map<std::pair<std::string, std::string>, int> imageIds;
    for (const BoardVariant& board : boards) {
        for (const BoardImage& img : board.images) {
            auto key = std::make_pair(img.name, img.sourcePath);
            auto found = imageIds.find(key);
            int id;
            if (found != imageIds.end()) {
                id = found->second;
            } else {
                id = static_cast<int>(imageIds.size()) + 1;
                imageIds.emplace(key, id);
                Compressed c;
                if (img.name != kDoNotChange) {
                    struct stat st{};
                    if (::stat(img.sourcePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                        error = "the " + img.type + " image of " + DescribeBoard(board) + " on line " +
                                std::to_string(board.line) + ", " + img.sourcePath + ", is not a readable file";
                        return false;
                    }
                    if (st.st_size == 0) {
                        error = "the image " + img.sourcePath + " is empty; use DoNotChange to keep the device's";
                        return false;
                    }
                    if (!CompressFile(img.sourcePath, static_cast<std::uint64_t>(st.st_size), preset, threads, c,
                                      error)) {
                        return false;
                    }
                    if (c.size > kLargestFile) {
                        error = img.sourcePath + " is larger than 4294967295 bytes";
                        return false;
                    }
                }
                sqlite3_bind_int(image.get(), 1, id);
                BindText(image, 2, img.name);
                BindText(image, 3, c.sha1);
                sqlite3_bind_blob(image.get(), 4, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_STATIC);
                sqlite3_bind_int64(image.get(), 5, static_cast<sqlite3_int64>(c.size));
                if (!db.Step(image, error)) return false;
                ++totals.images;
            }
            const auto typeIndex = std::find_if(std::begin(kImageTypes), std::end(kImageTypes),
                                                [&](const char* w) { return img.type == w; }) -
                                   std::begin(kImageTypes);
            sqlite3_bind_int(map.get(), 1, id);
            sqlite3_bind_int(map.get(), 2, static_cast<int>(typeIndex) + 1);
            sqlite3_bind_int64(map.get(), 3, board.mainboardId);
            BindOptional(map, 4, board.mainboardRev);
            BindOptional(map, 5, board.mainboardMod);
            BindOptional(map, 6, board.subboardId);
            BindOptional(map, 7, board.subboardRev);
            BindOptional(map, 8, board.subboardMod);
            if (!db.Step(map, error)) return false;
        }
    }
    return true;
}

bool ParseCount(const std::string& text, unsigned int low, unsigned int high, unsigned int& value) {
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
    const unsigned int v = static_cast<unsigned int>(std::stoul(text));
    if (v < low || v > high) return false;
    value = v;
    return true;
}

// A tarball may name what no directory of the device can hold; the row
// stays (the check accepts it) but no upgrade could ever install it.
void WarnOfNamesTooLong(Tree& tree) {
    for (const TreeEntry& entry : tree.entries) {
        const std::size_t slash = entry.path.rfind('/');
        const std::size_t leaf = slash == std::string::npos ? entry.path.size() : entry.path.size() - slash - 1;
        if (leaf > kDeviceNameBytes) {
            Warn(entry.path + ": the name is longer than " + std::to_string(kDeviceNameBytes) +
                 " bytes, which no directory on the device can hold");
            ++tree.warnings;
        }
    }
}

}  // namespace

int ManifestCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--output", "--boot", "--threads", "--level", "--mount-points"}, {}, args, error,
                        {"--previous"})) {
        return UsageError(error);
    }
    if (args.positional.size() != 1) return UsageError("manifest takes one root filesystem folder or tarball");
    if (!args.Has("--output")) return UsageError("manifest needs -o filesystem.db");
    unsigned int threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned int preset = kDefaultPreset;
    if (args.Has("--threads") && !ParseCount(args.Value("--threads"), 1, 256, threads)) {
        return UsageError("--threads takes a number from 1 to 256");
    }
    if (args.Has("--level") && !ParseCount(args.Value("--level"), 0, kHighestPreset, preset)) {
        return UsageError("--level takes 0 to 6; higher levels need more memory than the device's decoder allows");
    }
    CaptureOptions capture;
    capture.mountPoints.assign(std::begin(kDefaultMountPoints), std::end(kDefaultMountPoints));
    if (args.Has("--mount-points") && !ParseMountPoints(args.Value("--mount-points"), capture.mountPoints, error)) {
        return UsageError(error);
    }
    std::string root = args.positional[0];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) {
        return Fail("cannot read the " + std::string(IsTarballName(root) ? "tarball " : "folder ") + root + ": " +
                    std::strerror(errno));
    }
    const bool tarball = S_ISREG(st.st_mode);
    if (!tarball && !S_ISDIR(st.st_mode)) return Fail(root + " is neither a folder nor a tarball");

    std::vector<BoardVariant> boards;
    if (args.Has("--boot") && !ReadBoardFile(args.Value("--boot"), boards, error)) return Fail(error);

    const std::string output = args.Value("--output");
    TemporaryFolder spool;
    Tree tree;
    if (tarball) {
        if (!spool.Create(output + ".tree-", error)) return Fail(error);
        capture.spoolDir = spool.Path();
        if (!CaptureTarball(root, capture, tree, error)) return Fail(error);
    } else if (!CaptureFolder(root, capture, tree, error)) {
        return Fail(error);
    }
    const std::vector<std::string> previous = args.lists["--previous"];
    std::vector<manifest::DroppedEntry> dropped;
    if (!previous.empty() && !ReadDroppedEntries(previous, tree, capture.mountPoints, dropped, error)) {
        return Fail(error);
    }
    WarnOfNamesTooLong(tree);
    if (boards.empty()) {
        Warn("no --boot board file: the manifest names no boot images, and the validator refuses a manifest "
             "without images for its board");
        ++tree.warnings;
    }
    for (const BoardVariant& board : boards) {
        if (!ErasesKeptEnvironment(board)) continue;
        Warn(ErasedEnvironmentWarning(board));
        ++tree.warnings;
    }

    StagedOutput out;
    if (!out.Create(output, error)) return Fail(error);
    out.CloseDescriptor();
    Totals totals;
    {
        ManifestDb db;
        if (!db.Open(out.TempPath(), error) || !manifest::CreateManifestTables(db.Get(), error) ||
            !InsertTree(db, tree, threads, preset, totals, error) ||
            !InsertBoards(db, boards, preset, threads, totals, error) ||
            (!previous.empty() && !manifest::WriteDroppedEntries(db.Get(), dropped, error)) ||
            !manifest::CreateManifestIndexes(db.Get(), error) || !db.Exec("COMMIT", error) || !db.Close(error)) {
            return Fail(error);
        }
    }
    if (!manifest::CheckManifestFile(out.TempPath(), error) || !out.Commit(error)) return Fail(error);
    std::printf("wrote %s: %zu directories, %zu files (%llu bytes, %llu compressed), %zu links, %zu hard links, "
                "%zu nodes, %zu extended attributes, %zu mount points, %zu boards, %zu boot images, %u warnings\n",
                output.c_str(), totals.dirs, totals.files, static_cast<unsigned long long>(totals.bytes),
                static_cast<unsigned long long>(totals.compressed), totals.links, totals.hardlinks, totals.nodes,
                totals.xattrs, tree.mountPoints.size(), boards.size(), totals.images, tree.warnings);
    if (!previous.empty()) {
        std::set<std::string> paths;
        for (const manifest::DroppedEntry& e : dropped) paths.insert(e.path);
        std::printf("recorded %zu entries that %zu earlier manifests have and the tree has not (%zu forms)\n",
                    paths.size(), previous.size(), dropped.size());
    }
    return kExitOk;
}

}  // namespace vorn::fwpack
