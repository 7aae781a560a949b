// fwpack manifest: describes a root filesystem tree, and the boot images per
// board, as the manifest database that the validator brings a device to.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/handles.h"
#include "manifest/check.h"
#include "manifest/writer.h"
#include "tools/fwpack/board_file.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/compression.h"
#include "tools/fwpack/previous_releases.h"
#include "tools/fwpack/support.h"
#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

namespace {

// The device decodes with a 16 MiB memory limit; presets above 6 need more.
constexpr unsigned int kDefaultPreset = 6;
constexpr unsigned int kHighestPreset = 6;
using manifest::kLargestFileBytes;
// The longest name a directory entry of the device's file systems may have.
constexpr std::size_t kDeviceNameBytes = 255;

// A private folder beside the output for a tarball's file contents while
// they are compressed; removed with everything in it when it goes away.
class TemporaryFolder {
public:
    TemporaryFolder() = default;
    // Not copyable, because the destructor deletes the folder: with two owners, the first to go
    // would take the files away from the other.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        // An empty path means that Create was not called or did not succeed, so there is nothing
        // to remove.
        if (path_.empty()) return;
        if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path_.c_str()), ::closedir); dir) {
            // Removes plain entries only: unlinkat with flag 0 does not delete directories, and
            // the rmdir below succeeds only on an empty folder. Whatever fills the folder must
            // therefore keep it flat.
            while (const dirent* e = ::readdir(dir.get())) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    ::unlinkat(::dirfd(dir.get()), e->d_name, 0);
                }
            }
        }
        ::rmdir(path_.c_str());
    }

    // Makes a new folder whose name starts with prefix. mkdtemp replaces the six X characters
    // inside name, so a prefix of fs.db.tree- gives something like fs.db.tree-a1B2c3, open to its
    // owner only.
    [[nodiscard]] bool Create(const std::string& prefix, std::string& error) {
        std::string name = prefix + "XXXXXX";
        if (!::mkdtemp(name.data())) {
            error = "cannot make a temporary folder " + name + ": " + std::strerror(errno);
            return false;
        }
        // Set only after success, so the destructor never touches a folder that this object did
        // not make.
        path_ = name;
        return true;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Counts for the closing summary, raised only after the matching row was accepted. The two byte
// counts cover the tree's regular files, before and after compression; boot images are counted in
// images but add nothing to the bytes.
struct Totals {
    std::size_t dirs = 0, files = 0, links = 0, nodes = 0, hardlinks = 0, xattrs = 0, images = 0;
    std::uint64_t bytes = 0, compressed = 0;
};

manifest::RowAttributes AttributesOf(const TreeEntry& e) { return {e.mode, e.uid, e.gid}; }

// Adds the row of one tree entry and its extended attributes. A regular file passes through here
// too, but only its attributes are written now; its own row follows from InsertFiles once the
// content is compressed.
bool InsertEntry(manifest::ManifestWriter& db, const TreeEntry& e, Totals& totals,
                 std::string& error) {
    switch (e.kind) {
        case TreeEntry::kDir:
            if (!db.AddDirectory(e.path, AttributesOf(e), error)) return false;
            ++totals.dirs;
            break;
        case TreeEntry::kLink:
            if (!db.AddLink(e.path, e.target, AttributesOf(e), error)) return false;
            ++totals.links;
            break;
        case TreeEntry::kNode:
            if (!db.AddNode(e.path, e.nodeKind, e.major, e.minor, AttributesOf(e), error))
                return false;
            ++totals.nodes;
            break;
        case TreeEntry::kHardlink:
            // No mode or owner is passed: a hard link shares the inode of its target, so it has
            // none of its own.
            if (!db.AddHardlink(e.path, e.target, error)) return false;
            ++totals.hardlinks;
            break;
        case TreeEntry::kFile: break;  // with its content, in InsertFiles
    }
    for (const auto& [name, value] : e.xattrs) {
        if (!db.AddXattr(e.path, name, value, error)) return false;
        ++totals.xattrs;
    }
    return true;
}

// Adds the rows of the regular files. The pipeline compresses on several threads, but the loop
// takes the results by index, so rows go in in the order of files however the threads finish. The
// first failure ends the whole run.
bool InsertFiles(manifest::ManifestWriter& db, const std::vector<const TreeEntry*>& files,
                 unsigned int threads, unsigned int preset, Totals& totals, std::string& error) {
    std::uint64_t bytes = 0;
    // This sum uses the sizes noted at capture and serves only the progress display; the totals
    // further down count what was really compressed.
    for (const TreeEntry* e : files) bytes += e->size;
    Progress progress("compressing files", bytes);
    CompressionPipeline pipeline(files, threads, preset);
    for (std::size_t i = 0; i < files.size(); ++i) {
        Compressed c;
        if (!pipeline.Take(i, c, error)) return false;
        const TreeEntry& e = *files[i];
        // An entry that carries a SHA-1 from its capture must still have the same content now;
        // otherwise the manifest would describe something other than the tarball. An empty sha1
        // skips the comparison.
        if (!e.sha1.empty() && e.sha1 != c.sha1) {
            error = e.content + " (the content of " + e.path +
                    ") changed after it was read from the tarball";
            return false;
        }
        if (!db.AddFile(e.path, AttributesOf(e), c.sha1, c.size, c.blob, error)) return false;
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
bool InsertTree(manifest::ManifestWriter& db, const Tree& tree, unsigned int threads,
                unsigned int preset, Totals& totals, std::string& error) {
    // Holds pointers into tree.entries, which stay valid because the tree is not modified while
    // the rows are inserted.
    std::vector<const TreeEntry*> files;
    for (const TreeEntry& e : tree.entries) {
        if (e.kind == TreeEntry::kFile) files.push_back(&e);
        if (!InsertEntry(db, e, totals, error)) return false;
    }
    for (const std::string& path : tree.mountPoints) {
        if (!db.AddMountPoint(path, error)) return false;
    }
    return InsertFiles(db, files, threads, preset, totals, error);
}

// The image's content for its systemFile row; none for DoNotChange.
bool CompressImage(const BoardVariant& board, const BoardImage& img, unsigned int preset,
                   unsigned int threads, Compressed& c, std::string& error) {
    // Returns before looking at any file and leaves c as the caller made it, so the image row gets
    // the empty content of a fresh Compressed.
    if (img.name == kDoNotChange) return true;
    struct stat st {};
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
    // Tests the size that the compression counted, not the one from stat, so the limit holds for
    // the content that goes into the row.
    if (c.size > kLargestFileBytes) {
        error = img.sourcePath + " is larger than 4294967295 bytes";
        return false;
    }
    return true;
}

// Writes three layers in order: the image types, each distinct image, then one row per board and
// image that ties them together by number. An image shared by several boards is compressed and
// stored once.
bool InsertBoards(manifest::ManifestWriter& db, const std::vector<BoardVariant>& boards,
                  unsigned int preset, unsigned int threads, Totals& totals, std::string& error) {
    int typeId = 0;
    // Types are numbered from 1 in the order of kImageTypes: the third word gets 3. The board rows
    // below work the same number out again from the word's position, so both places must keep this
    // numbering.
    for (const char* word : kImageTypes) {
        if (!db.AddImageType(++typeId, word, error)) return false;
    }
    // One row per distinct image (name and source), in order of first use.
    std::map<std::pair<std::string, std::string>, int> imageIds;
    for (const BoardVariant& board : boards) {
        for (const BoardImage& img : board.images) {
            // Both parts count: two boards using the same name and source share one id, while the
            // same name with another source gets a row of its own.
            auto key = std::make_pair(img.name, img.sourcePath);
            auto found = imageIds.find(key);
            int id;
            if (found != imageIds.end()) {
                id = found->second;
            } else {
                // The map's size before insertion gives the next number: the first image gets 1,
                // and with two images known the next gets 3.
                id = static_cast<int>(imageIds.size()) + 1;
                imageIds.emplace(key, id);
                Compressed c;
                if (!CompressImage(board, img, preset, threads, c, error) ||
                    !db.AddImage(id, img.name, c.sha1, c.blob, c.size, error)) {
                    return false;
                }
                // Counts distinct image rows, DoNotChange ones included, not the uses by boards.
                ++totals.images;
            }
            // Expects img.type to be one of kImageTypes. An unlisted word would yield the end
            // position, and so a number one above the last type that was inserted.
            const auto typeIndex = std::find_if(std::begin(kImageTypes), std::end(kImageTypes),
                                                [&](const char* w) { return img.type == w; }) -
                                   std::begin(kImageTypes);
            manifest::BoardImageRow row;
            row.imageId = id;
            row.typeId = static_cast<int>(typeIndex) + 1;
            row.mainboardId = board.mainboardId;
            row.mainboardRev = board.mainboardRev;
            row.mainboardMod = board.mainboardMod;
            row.subboardId = board.subboardId;
            row.subboardRev = board.subboardRev;
            row.subboardMod = board.subboardMod;
            if (!db.AddBoardImage(row, error)) return false;
        }
    }
    return true;
}

// Reads a decimal number between low and high, both included, and leaves value alone on failure,
// so a caller's default survives. The limit of four digits keeps stoul from ever overflowing: 0256
// is read as 256, while 00256 is refused for its length.
bool ParseCount(const std::string& text, unsigned int low, unsigned int high, unsigned int& value) {
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    const unsigned int v = static_cast<unsigned int>(std::stoul(text));
    if (v < low || v > high) return false;
    value = v;
    return true;
}

// A tarball may name what no directory of the device can hold; the row
// stays (the check accepts it) but no upgrade could ever install it.
void WarnOfNamesTooLong(Tree& tree) {
    for (const TreeEntry& entry : tree.entries) {
        // Measures only the part behind the last slash, since the limit applies to one directory
        // entry and not to the path. For usr/lib/abc the size is 11 and the slash is at 7, so the
        // leaf has 11 - 7 - 1 = 3 bytes.
        const std::size_t slash = entry.path.rfind('/');
        const std::size_t leaf = slash == std::string::npos ? entry.path.size()
                                                            : entry.path.size() - slash - 1;
        if (leaf > kDeviceNameBytes) {
            Warn(entry.path + ": the name is longer than " + std::to_string(kDeviceNameBytes) +
                 " bytes, which no directory on the device can hold");
            // The tree is passed as mutable just for this count, which the summary prints.
            ++tree.warnings;
        }
    }
}

}  // namespace

namespace {

// What the command line asks of one manifest.
struct ManifestRequest {
    std::string root;  // the folder or tarball, without trailing slashes
    bool tarball = false;
    std::string output;
    // hardware_concurrency may return 0 when the number is unknown, so at least one thread is
    // asked for.
    unsigned int threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned int preset = kDefaultPreset;
    CaptureOptions capture;
    std::vector<BoardVariant> boards;
    // Earlier manifests to compare with. When empty, no dropped entries are looked up, written or
    // reported.
    std::vector<std::string> previous;
};

// The options and the inputs they name, read; kExitOk, or the status the
// command ends with.
int ReadRequest(const std::vector<std::string>& words, ManifestRequest& request) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--output", "--boot", "--threads", "--level", "--mount-points"}, {},
                        args, error, {"--previous"})) {
        return UsageError(error);
    }
    if (args.positional.size() != 1)
        return UsageError("manifest takes one root filesystem folder or tarball");
    if (!args.Has("--output")) return UsageError("manifest needs -o filesystem.db");
    // An option that is not given leaves the default from ManifestRequest in place; the same goes
    // for --level below.
    if (args.Has("--threads") && !ParseCount(args.Value("--threads"), 1, 256, request.threads)) {
        return UsageError("--threads takes a number from 1 to 256");
    }
    if (args.Has("--level") &&
        !ParseCount(args.Value("--level"), 0, kHighestPreset, request.preset)) {
        return UsageError("--level takes 0 to 6; higher levels need more memory than the device's "
                          "decoder allows");
    }
    request.capture.mountPoints.assign(std::begin(kDefaultMountPoints),
                                       std::end(kDefaultMountPoints));
    if (args.Has("--mount-points") &&
        !ParseMountPoints(args.Value("--mount-points"), request.capture.mountPoints, error)) {
        return UsageError(error);
    }
    // Trailing slashes are dropped but a lone one is kept: rootfs// becomes rootfs, while / stays
    // as it is.
    std::string root = args.positional[0];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        // With nothing to stat, the name is the only hint at what was meant, and it just chooses
        // the word for the message. For an input that exists, its file type decides, not its name.
        return Fail("cannot read the " + std::string(IsTarballName(root) ? "tarball " : "folder ") +
                    root + ": " + std::strerror(errno));
    }
    request.tarball = S_ISREG(st.st_mode);
    if (!request.tarball && !S_ISDIR(st.st_mode))
        return Fail(root + " is neither a folder nor a tarball");
    request.root = root;
    if (args.Has("--boot") && !ReadBoardFile(args.Value("--boot"), request.boards, error))
        return Fail(error);
    request.output = args.Value("--output");
    // The index operator yields an empty list when no --previous was given.
    request.previous = args.lists["--previous"];
    return kExitOk;
}

// Warnings about the boards that tree.warnings counts.
void WarnAboutBoards(const std::vector<BoardVariant>& boards, Tree& tree) {
    if (boards.empty()) {
        Warn("no --boot board file: the manifest names no boot images, and the validator refuses a "
             "manifest "
             "without images for its board");
        ++tree.warnings;
    }
    for (const BoardVariant& board : boards) {
        // Skips the boards that need no warning; each of the others raises the count by one.
        if (!ErasesKeptEnvironment(board)) continue;
        Warn(ErasedEnvironmentWarning(board));
        ++tree.warnings;
    }
}

// The database written beside output, checked as the device checks it,
// then put in place.
bool WriteManifest(const ManifestRequest& request, const Tree& tree,
                   const std::vector<manifest::DroppedEntry>& dropped, Totals& totals,
                   std::string& error) {
    StagedOutput out;
    if (!out.Create(request.output, error)) return false;
    // The writer opens the staged file by its path, so the descriptor from Create is not needed.
    out.CloseDescriptor();
    {
        // The inner block destroys the writer, and with it its hold on the database, before the
        // finished file is checked and moved into place.
        manifest::ManifestWriter db;
        // The steps run left to right and stop at the first failure, which leaves its message in
        // error. WriteDropped is called whenever earlier manifests were given, even if nothing
        // turned out to be dropped.
        if (!db.Open(out.TempPath(), error) ||
            !InsertTree(db, tree, request.threads, request.preset, totals, error) ||
            !InsertBoards(db, request.boards, request.preset, request.threads, totals, error) ||
            (!request.previous.empty() && !db.WriteDropped(dropped, error)) || !db.Finish(error)) {
            return false;
        }
    }
    // Commit runs only if the check passes, so a manifest that fails it is not put at the output
    // path.
    return manifest::CheckManifestFile(out.TempPath(), error) && out.Commit(error);
}

// Prints the counts gathered by the insert steps. The casts are there because uint64_t is not the
// same type on each platform, while %llu wants unsigned long long.
void PrintSummary(const ManifestRequest& request, const Tree& tree, const Totals& totals,
                  const std::vector<manifest::DroppedEntry>& dropped) {
    std::printf("wrote %s: %zu directories, %zu files (%llu bytes, %llu compressed), %zu links, "
                "%zu hard links, "
                "%zu nodes, %zu extended attributes, %zu mount points, %zu boards, %zu boot "
                "images, %u warnings\n",
                request.output.c_str(), totals.dirs, totals.files,
                static_cast<unsigned long long>(totals.bytes),
                static_cast<unsigned long long>(totals.compressed), totals.links, totals.hardlinks,
                totals.nodes, totals.xattrs, tree.mountPoints.size(), request.boards.size(),
                totals.images, tree.warnings);
    if (request.previous.empty()) return;
    // One path can appear in several forms, so paths are counted apart from forms: a dropped both
    // as a link and as a directory, plus b as a file, prints 2 entries and 3 forms.
    std::set<std::string> paths;
    for (const manifest::DroppedEntry& e : dropped) paths.insert(e.path);
    std::printf("recorded %zu entries that %zu earlier manifests have and the tree has not "
                "(%zu forms)\n",
                paths.size(), request.previous.size(), dropped.size());
}

}  // namespace

int ManifestCommand(const std::vector<std::string>& words) {
    ManifestRequest request;
    const int status = ReadRequest(words, request);
    if (status != kExitOk) return status;
    std::string error;
    // Declared here, outside the tarball branch, because the files unpacked into it are read again
    // while WriteManifest compresses them. It is cleaned up on each way out of the function.
    TemporaryFolder spool;
    Tree tree;
    if (request.tarball) {
        // The folder name is built from the output path, so the unpacked contents land on the
        // output's file system.
        if (!spool.Create(request.output + ".tree-", error)) return Fail(error);
        request.capture.spoolDir = spool.Path();
        if (!CaptureTarball(request.root, request.capture, tree, error)) return Fail(error);
    } else if (!CaptureFolder(request.root, request.capture, tree, error)) {
        return Fail(error);
    }
    std::vector<manifest::DroppedEntry> dropped;
    if (!request.previous.empty() &&
        !ReadDroppedEntries(request.previous, tree, request.capture.mountPoints, dropped, error)) {
        return Fail(error);
    }
    // Both groups of warnings must come before PrintSummary, which prints the number they add to
    // tree.warnings.
    WarnOfNamesTooLong(tree);
    WarnAboutBoards(request.boards, tree);
    Totals totals;
    if (!WriteManifest(request, tree, dropped, totals, error)) return Fail(error);
    PrintSummary(request, tree, totals, dropped);
    return kExitOk;
}

}  // namespace vorn::fwpack
