/*
 * Copies and replaces files and logs which files under a directory carry the compression flag. The
 * report is a tree walk: CompressDirectory hands each entry to a callback, which calls
 * CompressFile for regular files. Failures on single entries are logged and do not stop the walk.
 */
#include "common/filesystem.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "common/attributes.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"

namespace vorn::upgrader::utils::filesystem {

namespace {

constexpr size_t kCopyPieceSize = 32768;
constexpr int kWalkDescriptors = 10;

int VisitForCompressionReport(const char* entry, const struct stat* st, int typeCode,
                              struct FTW* /*position*/) {
    const std::string path(entry);
    LogToUpgradeLog("RunCompressCheck: " + path + " - " + std::to_string(typeCode));
    // typeCode is tested too because st is not filled in for entries that could not be examined.
    if (typeCode == FTW_F && st != nullptr && S_ISREG(st->st_mode) && !CompressFile(path)) {
        LogToUpgradeLog("RunCompressCheck: Failed on " + path);
    }
    // A non-zero value would end the nftw walk early.
    return 0;
}

}  // namespace

bool DuplicateFile(const std::string& source, const std::string& destination) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    // The size is taken once, before copying. Bytes appended later are not copied, and a source
    // that shrinks meanwhile ends in a short read and failure.
    const off_t size = ::lseek(in.get(), 0, SEEK_END);
    if (size < 0 || ::lseek(in.get(), 0, SEEK_SET) != 0) return false;
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return false;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyPieceSize]);
    if (!buffer) return false;

    for (off_t remaining = size; remaining > 0;) {
        // A file of 70000 bytes is copied as 32768, 32768 and 4464 bytes.
        const size_t piece = static_cast<size_t>(std::min<off_t>(remaining, kCopyPieceSize));
        if (::read(in.get(), buffer.get(), piece) != static_cast<ssize_t>(piece)) return false;
        if (::write(out.get(), buffer.get(), piece) != static_cast<ssize_t>(piece)) return false;
        remaining -= static_cast<off_t>(piece);
    }
    // Closing explicitly lets a write error reported only at close fail the copy.
    return out.close();
}

bool ReplaceFile(const std::string& newFile, const std::string& target) {
    if (!FileExists(newFile)) return false;
    // rename() swaps the name over atomically; removing the target first
    // would leave a moment without any file at the path.
    return ::rename(newFile.c_str(), target.c_str()) == 0;
}

bool CompressDirectory(const std::string& path) {
    return ::nftw(path.c_str(), VisitForCompressionReport, kWalkDescriptors,
                  FTW_PHYS | FTW_MOUNT) != -1;
}

bool CompressFile(const std::string& path) {
    bool compressed = false;
    // The return value tells whether the flag could be read, not whether it is set; the state
    // itself appears only in the log.
    if (!CheckForCompressionFlag(path, compressed)) return false;
    LogToUpgradeLog((compressed ? "Compressed: " : "UnCompressed: ") + path);
    return true;
}

}  // namespace vorn::upgrader::utils::filesystem
