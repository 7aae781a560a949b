/*
 * Supplies the fuzz targets with files that can be opened by path, and repairs the sizes and
 * digests of mutated packages. Files live either in a memfd or in a scratch folder that is made on
 * first use and remembered in one string for the rest of the process. A system call that fails
 * while a file is set up or read ends the process through Die, so a target does not go on with
 * partial content.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/digest.h"
#include "package/upgrade_file.h"

namespace vorn::fuzz {

namespace {

// Prints the current errno, so it has to be called straight after the failing call.
[[noreturn]] void Die(const char* what) {
    std::perror(what);
    std::abort();
}

// Most significant byte first: the bytes 00 00 01 02 give 258.
std::uint32_t ReadBig32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void WriteBig32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// The digest covers the leading kDigestedHeaderBytes of the header, then the content, and is
// stored right behind those header bytes. Any change to the covered bytes must therefore be made
// before this call.
void SealDigest(std::uint8_t* header, const std::uint8_t* content, std::size_t contentSize) {
    upgrader::utils::Md5Digest md5;
    md5.Update(header, upgradeFile::kDigestedHeaderBytes);
    md5.Update(content, contentSize);
    const upgrader::utils::Md5Digest::Bytes digest = md5.Finish();
    std::memcpy(header + upgradeFile::kDigestedHeaderBytes, digest.data(),
                upgradeFile::kDigestLength);
}

}  // namespace

MemoryFile::MemoryFile(const char* name) {
    fd_ = ::memfd_create(name, MFD_CLOEXEC);
    if (fd_ < 0) Die("memfd_create");
    // The name resolves through this process's descriptor table, so it works only here and only
    // while fd_ stays open.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

void MemoryFile::Set(const std::uint8_t* data, std::size_t size) {
    // Emptied first, so that a shorter input leaves no tail of the previous one.
    if (::ftruncate(fd_, 0) != 0) Die("ftruncate");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) Die("pwrite");
        done += static_cast<std::size_t>(put);
    }
}

std::vector<std::uint8_t> MemoryFile::Contents() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Die("fstat");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::pread(fd_, data.data() + done, data.size() - done,
                                    static_cast<off_t>(done));
        // Reading 0 bytes before the size from fstat is reached also counts as a failure, which
        // keeps the loop from spinning.
        if (got <= 0) Die("pread");
        done += static_cast<std::size_t>(got);
    }
    return data;
}

void SilenceStdout() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) Die("/dev/null");
    ::close(null);
}

namespace {
std::string scratch;
// The targets remove what they create there after each input.
void RemoveScratch() { ::rmdir(scratch.c_str()); }
}  // namespace

const std::string& ScratchFolder() {
    if (scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-fuzz-scratch.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string. scratch is set only
        // afterwards, and being non-empty it keeps later calls from making a second folder or
        // registering the handler again.
        if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
        scratch = pattern;
        std::atexit(RemoveScratch);
    }
    return scratch;
}

const std::string ScratchFile(const char* name, const std::vector<std::uint8_t>& data) {
    const std::string path = ScratchFolder() + "/" + name;
    // O_TRUNC drops what an earlier input left under this name; O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) Die("open scratch file");
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put <= 0) Die("write scratch file");
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
    return path;
}

std::size_t ResealPackage(std::vector<std::uint8_t>& package) {
    using upgradeFile::kHeaderSize;
    // Also protects the subtraction in the loop condition and the fixed header offsets used at the
    // end.
    if (package.size() < kHeaderSize) return 0;
    std::size_t count = 0;
    std::uint64_t total = 0;
    std::size_t at = kHeaderSize;
    // at cannot pass the end of the package, because each step adds a header known to fit and a
    // size cut to the room behind it.
    while (package.size() - at >= kHeaderSize &&
           std::memcmp(&package[at], upgradeFile::kInnerFileIdentity,
                       sizeof(upgradeFile::kInnerFileIdentity)) == 0) {
        std::uint8_t* header = &package[at];
        const std::size_t room = package.size() - at - kHeaderSize;
        std::uint32_t size = ReadBig32(header + 12);
        // If a header claims 5000 bytes and 100 remain, the size becomes 100, and the loop ends
        // after this file with nothing left.
        if (size > room) {
            size = static_cast<std::uint32_t>(room);
            WriteBig32(header + 12, size);
        }
        // Follows the size correction, so the digest is taken over the size actually stored.
        SealDigest(header, header + kHeaderSize, size);
        total += size;
        at += kHeaderSize + size;
        ++count;
    }
    const bool keepTotal = (package[87] & 1) != 0;
    if (!keepTotal) WriteBig32(&package[88], static_cast<std::uint32_t>(total));
    // No content is passed, so this digest covers header bytes alone; it comes after the total has
    // been written.
    SealDigest(package.data(), nullptr, 0);
    return count;
}

}  // namespace vorn::fuzz
