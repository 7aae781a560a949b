// Helpers shared by the fuzz targets: in-memory files the code under test
// opens by path, and the package resealing that lets mutations reach past the
// MD5 digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::fuzz {

// An anonymous in-memory file (memfd) reachable by a path, so that code that
// takes a path reads or writes no disk and leaves nothing behind.
class MemoryFile {
public:
    explicit MemoryFile(const char* name);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& Path() const { return path_; }
    // Replaces the content.
    void Set(const std::uint8_t* data, std::size_t size);
    void Clear() { Set(nullptr, 0); }
    std::vector<std::uint8_t> Contents() const;

private:
    int fd_ = -1;
    std::string path_;
};

// Points stdout at /dev/null: the command targets print reports nobody reads.
void SilenceStdout();

// A folder of this process's own for files the code under test must create
// by name (made once, under $TMPDIR or /tmp, removed at exit).
const std::string& ScratchFolder();

// Writes data anew to the file name in ScratchFolder() and returns its path:
// for readers that open a real file by name (SQLite resolves the
// /proc/self/fd name of a MemoryFile to a name that opens nothing).
const std::string ScratchFile(const char* name, const std::vector<std::uint8_t>& data);

// Rewrites a package in place so that its digests match what it holds: each
// inner file found in sequence (identity bytes present) has its content size
// cut to the bytes that remain and its MD5 set, then the package header's
// total content size is set to the sum of those sizes (unless bit 0 of the
// auxiliary word, a field the reader does not use, asks to keep the mutated
// total), and the header's own MD5 last. Inputs shorter than a header are
// left alone. Returns the number of inner files resealed.
std::size_t ResealPackage(std::vector<std::uint8_t>& package);

}  // namespace vorn::fuzz
