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
#include <mutex>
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
#include "tools/fwpack/board_file.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/support.h"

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

constexpr const char* kSchema[] = {
    "CREATE TABLE dirs (path TEXT NOT NULL, perm INTEGER NOT NULL)",
    "CREATE TABLE files (path TEXT NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL, "
    "size INTEGER NOT NULL, file BLOB)",
    "CREATE TABLE links (path TEXT NOT NULL, target TEXT NOT NULL)",
    "CREATE TABLE system (name TEXT, sha1sum TEXT NOT NULL, size INTEGER, file BLOB)",
    "CREATE TABLE systemFile (id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha1sum TEXT NOT NULL, "
    "file BLOB, size INTEGER)",
    "CREATE TABLE fileType (id INTEGER PRIMARY KEY, type TEXT NOT NULL)",
    "CREATE TABLE systemMap (systemFileID INTEGER NOT NULL, file_type INTEGER NOT NULL, "
    "mainboard_id INTEGER NOT NULL, mainboard_rev INTEGER, mainboard_mod INTEGER, subboard_id INTEGER, "
    "subboard_rev INTEGER, subboard_mod INTEGER)",
};

// The validator looks rows up by path, images by name, and joins the board
// tables on these columns.
constexpr const char* kIndexes[] = {
    "CREATE UNIQUE INDEX dirs_path ON dirs(path)",
    "CREATE UNIQUE INDEX files_path ON files(path)",
    "CREATE UNIQUE INDEX links_path ON links(path)",
    "CREATE INDEX system_name ON system(name)",
    "CREATE UNIQUE INDEX fileType_type ON fileType(type)",
    "CREATE INDEX systemMap_board ON systemMap(mainboard_id, subboard_id)",
    "CREATE INDEX systemMap_systemFile ON systemMap(systemFileID)",
};

struct Entry {
    enum Kind { kDir, kFile, kLink } kind;
    std::string path;      // on the device
    std::string hostPath;  // in the tree
    unsigned int perm = 0;
    std::uint64_t size = 0;
    std::string target;
};

struct WalkState {
    std::vector<Entry> entries;
    std::map<std::pair<dev_t, ino_t>, std::string> seenInodes;
    unsigned int warnings = 0;
    bool foreignOwner = false;
};

const char* SpecialKind(mode_t mode) {
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

void WarnState(WalkState& state, const std::string& text) {
    Warn(text);
    ++state.warnings;
}

unsigned int CarriedPermissions(WalkState& state, const std::string& path, mode_t mode) {
    const unsigned int perm = mode & 0777;
    if (mode & 07000) {
        std::string bits;
        if (mode & S_ISUID) bits += "set-user-ID ";
        if (mode & S_ISGID) bits += "set-group-ID ";
        if (mode & S_ISVTX) bits += "sticky ";
        char modes[64];
        std::snprintf(modes, sizeof(modes), "(mode %04o stored as %04o)", static_cast<unsigned>(mode & 07777), perm);
        WarnState(state, path + ": " + bits + "bit dropped, the manifest carries only the permission bits " + modes);
    }
    return perm;
}

bool ReadLinkTarget(const std::string& hostPath, std::string& target, std::string& error) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink(hostPath.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            error = "cannot read the link " + hostPath + ": " + std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Depth first, never following links; every folder's names in byte order.
// hostDir is empty for the host's own root, so that names join as "/name".
bool Walk(const std::string& hostDir, const std::string& devDir, WalkState& state, std::string& error) {
    const std::string listed = hostDir.empty() ? "/" : hostDir;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(listed.c_str()), ::closedir);
    if (!dir) {
        error = "cannot read the folder " + listed + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    if (errno != 0) {
        error = "cannot read the folder " + listed + ": " + std::strerror(errno);
        return false;
    }
    dir.reset();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Entry entry;
        entry.hostPath = hostDir + "/" + name;
        entry.path = devDir + "/" + name;
        struct stat st{};
        if (::lstat(entry.hostPath.c_str(), &st) != 0) {
            error = "cannot examine " + entry.hostPath + ": " + std::strerror(errno);
            return false;
        }
        if (st.st_uid != 0 || st.st_gid != 0) state.foreignOwner = true;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = Entry::kDir;
            entry.perm = CarriedPermissions(state, entry.path, st.st_mode);
            state.entries.push_back(entry);
            if (!Walk(entry.hostPath, entry.path, state, error)) return false;
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = Entry::kFile;
            entry.perm = CarriedPermissions(state, entry.path, st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            if (entry.size > kLargestFile) {
                error = entry.hostPath + " is larger than 4294967295 bytes, which the manifest cannot describe";
                return false;
            }
            if (st.st_nlink > 1) {
                auto [it, first] = state.seenInodes.emplace(std::make_pair(st.st_dev, st.st_ino), entry.path);
                if (!first) {
                    WarnState(state, entry.path + ": hard link to " + it->second +
                                         "; stored as a separate copy, the device gets two files");
                }
            }
            state.entries.push_back(entry);
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = Entry::kLink;
            if (!ReadLinkTarget(entry.hostPath, entry.target, error)) return false;
            state.entries.push_back(entry);
        } else {
            WarnState(state, entry.path + ": " + SpecialKind(st.st_mode) +
                                 " cannot be carried by the manifest; left out");
        }
    }
    return true;
}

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
bool StartEncoder(LzmaStream& xz, unsigned int preset, std::uint64_t size) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset)) return false;
    std::uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    while (dictionary < size && dictionary < options.dict_size) dictionary *= 2;
    if (dictionary < options.dict_size) options.dict_size = dictionary;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_stream_encoder(xz.get(), filters, LZMA_CHECK_CRC64) == LZMA_OK;
}

// Reads a file once, taking its SHA-1 and its .xz form together.
bool CompressFile(const std::string& path, std::uint64_t expectedSize, unsigned int preset, Compressed& out,
                  std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    LzmaStream xz;
    if (!StartEncoder(xz, preset, expectedSize)) {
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
        // The file is staged and renamed only once complete, so no journal is needed.
        return Exec("PRAGMA page_size=4096", error) && Exec("PRAGMA journal_mode=OFF", error) &&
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
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
            error = std::string("writing the manifest failed: ") + sqlite3_errmsg(db_.get());
            return false;
        }
        stmt.reset(raw);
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

private:
    SqliteDb db_;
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
    CompressionPipeline(const std::vector<const Entry*>& files, unsigned int threads, unsigned int preset)
        : files_(files), slots_(files.size()), preset_(preset), window_(threads * 2) {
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
            lock.unlock();
            Slot slot;
            slot.ok = CompressFile(files_[i]->hostPath, files_[i]->size, preset_, slot.result, slot.error);
            lock.lock();
            slot.started = true;
            slot.done = true;
            slot.charged = slot.ok ? slot.result.blob.size() : 0;
            held_ += slot.charged;
            slots_[i] = std::move(slot);
            lock.unlock();
            wake_.notify_all();
            lock.lock();
        }
    }

    const std::vector<const Entry*>& files_;
    std::vector<std::size_t> bySize_;  // indexes into files_, largest first
    std::vector<Slot> slots_;
    const unsigned int preset_;
    const std::size_t window_;  // files past the main thread's, once the cap is reached
    std::size_t sizeCursor_ = 0;  // bySize_ before it is all started
    std::size_t pathCursor_ = 0;  // files_ before it is all started
    std::size_t started_ = 0;
    std::size_t taken_ = 0;
    std::uint64_t held_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> workers_;
};

struct Totals {
    std::size_t dirs = 0, files = 0, links = 0, images = 0;
    std::uint64_t bytes = 0, compressed = 0;
};

bool InsertTree(ManifestDb& db, const std::vector<Entry>& entries, unsigned int threads, unsigned int preset,
                Totals& totals, std::string& error) {
    SqliteStmt dir, file, link;
    if (!db.Prepare("INSERT INTO dirs (path, perm) VALUES (?, ?)", dir, error) ||
        !db.Prepare("INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?, ?, ?, ?, ?)", file, error) ||
        !db.Prepare("INSERT INTO links (path, target) VALUES (?, ?)", link, error)) {
        return false;
    }
    std::vector<const Entry*> files;
    std::uint64_t bytes = 0;
    for (const Entry& e : entries) {
        if (e.kind == Entry::kFile) {
            files.push_back(&e);
            bytes += e.size;
        }
    }
    for (const Entry& e : entries) {
        if (e.kind == Entry::kDir) {
            BindText(dir, 1, e.path);
            sqlite3_bind_int(dir.get(), 2, static_cast<int>(e.perm));
            if (!db.Step(dir, error)) return false;
            ++totals.dirs;
        } else if (e.kind == Entry::kLink) {
            BindText(link, 1, e.path);
            BindText(link, 2, e.target);
            if (!db.Step(link, error)) return false;
            ++totals.links;
        }
    }
    Progress progress("compressing files", bytes);
    CompressionPipeline pipeline(files, threads, preset);
    for (std::size_t i = 0; i < files.size(); ++i) {
        Compressed c;
        if (!pipeline.Take(i, c, error)) return false;
        BindText(file, 1, files[i]->path);
        sqlite3_bind_int(file.get(), 2, static_cast<int>(files[i]->perm));
        BindText(file, 3, c.sha1);
        sqlite3_bind_int64(file.get(), 4, static_cast<sqlite3_int64>(c.size));
        sqlite3_bind_blob(file.get(), 5, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_STATIC);
        if (!db.Step(file, error)) return false;
        ++totals.files;
        totals.bytes += c.size;
        totals.compressed += c.blob.size();
        progress.Advance(c.size);
    }
    return true;
}

bool InsertBoards(ManifestDb& db, const std::vector<BoardVariant>& boards, unsigned int preset, Totals& totals,
                  std::string& error) {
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
                    if (!CompressFile(img.sourcePath, static_cast<std::uint64_t>(st.st_size), preset, c, error)) {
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

}  // namespace

int ManifestCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--output", "--boot", "--threads", "--level"}, {}, args, error)) {
        return UsageError(error);
    }
    if (args.positional.size() != 1) return UsageError("manifest takes one root filesystem folder");
    if (!args.Has("--output")) return UsageError("manifest needs -o filesystem.db");
    unsigned int threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned int preset = kDefaultPreset;
    if (args.Has("--threads") && !ParseCount(args.Value("--threads"), 1, 256, threads)) {
        return UsageError("--threads takes a number from 1 to 256");
    }
    if (args.Has("--level") && !ParseCount(args.Value("--level"), 0, kHighestPreset, preset)) {
        return UsageError("--level takes 0 to 6; higher levels need more memory than the device's decoder allows");
    }
    std::string root = args.positional[0];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return Fail("cannot read the folder " + root + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Fail(root + " is not a folder");

    std::vector<BoardVariant> boards;
    if (args.Has("--boot") && !ReadBoardFile(args.Value("--boot"), boards, error)) return Fail(error);

    WalkState state;
    if (!Walk(root == "/" ? "" : root, "", state, error)) return Fail(error);
    std::sort(state.entries.begin(), state.entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    if (state.foreignOwner) {
        Warn("ownership is not carried: everything the validator creates on the device belongs to root");
        ++state.warnings;
    }
    if (boards.empty()) {
        Warn("no --boot board file: the manifest names no boot images, and the validator refuses a manifest "
             "without images for its board");
        ++state.warnings;
    }

    const std::string output = args.Value("--output");
    StagedOutput out;
    if (!out.Create(output, error)) return Fail(error);
    out.CloseDescriptor();
    Totals totals;
    {
        ManifestDb db;
        if (!db.Open(out.TempPath(), error)) return Fail(error);
        for (const char* sql : kSchema) {
            if (!db.Exec(sql, error)) return Fail(error);
        }
        if (!InsertTree(db, state.entries, threads, preset, totals, error) ||
            !InsertBoards(db, boards, preset, totals, error)) {
            return Fail(error);
        }
        for (const char* sql : kIndexes) {
            if (!db.Exec(sql, error)) return Fail(error);
        }
        if (!db.Exec("COMMIT", error) || !db.Close(error)) return Fail(error);
    }
    if (!manifest::CheckManifestFile(out.TempPath(), error) || !out.Commit(error)) return Fail(error);
    std::printf("wrote %s: %zu directories, %zu files (%llu bytes, %llu compressed), %zu links, %zu boards, "
                "%zu boot images, %u warnings\n",
                output.c_str(), totals.dirs, totals.files, static_cast<unsigned long long>(totals.bytes),
                static_cast<unsigned long long>(totals.compressed), totals.links, boards.size(), totals.images,
                state.warnings);
    return kExitOk;
}

}  // namespace vorn::fwpack
