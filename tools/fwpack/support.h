// Shared pieces of the host tool: outputs that appear only when complete,
// terminal progress, digests and messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "common/handles.h"
#include "tools/fwpack/openssl_handles.h"

namespace vorn::fwpack {

// "fwpack: warning: <text>" on standard error.
void Warn(const std::string& text);

// On SIGINT, SIGTERM or SIGHUP, removes the temporary files of the staged
// outputs still open, then dies of the signal as it would have.
void RemoveStagedOutputsOnSignals();

// An output file written under a temporary name beside its final path and
// renamed onto it only by Commit, after its data reached the disk; until
// then nothing at the final path looks complete, and the temporary file is
// removed when the object goes away uncommitted.
class StagedOutput {
public:
    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();

    // Creates the temporary file (mode 0644 less umask, or the given mode).
    [[nodiscard]] bool Create(const std::string& finalPath, std::string& error,
                              unsigned int mode = 0644);
    int Fd() const { return fd_.get(); }
    const std::string& TempPath() const { return tempPath_; }
    // Closes the descriptor, keeping the temporary file, for writers such as
    // SQLite that open the path themselves.
    void CloseDescriptor() { fd_.reset(); }
    [[nodiscard]] bool Commit(std::string& error);

private:
    std::string finalPath_;
    std::string tempPath_;
    upgrader::utils::UniqueFd fd_;
    bool committed_ = false;
    int slot_ = -1;  // in the signal handler's list
};

// A one-line progress display on standard error, drawn only when standard
// error is a terminal, at most ten times a second.
class Progress {
public:
    Progress(std::string what, std::uint64_t total);
    ~Progress();
    void Advance(std::uint64_t amount);
    // The work is done: the last line drawn shows all of it.
    void Complete() { done_ = total_; }

private:
    void Draw(bool force);

    std::string what_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point last_{};
};

// An incremental digest over an EVP algorithm.
class Digest {
public:
    explicit Digest(const EVP_MD* md);
    [[nodiscard]] bool Ok() const { return ok_; }
    void Update(const void* data, std::size_t length);
    // The raw digest bytes; the digest cannot be fed afterwards.
    std::string FinishRaw();
    std::string FinishHex();

private:
    upgrader::utils::EvpMdCtx ctx_;
    bool ok_ = false;
};

std::string Hex(const std::string& raw);

// write() until all bytes are out.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t length);
// read() until count bytes, end of file or failure; bytes read or -1.
long long ReadUpTo(int fd, void* buffer, std::size_t count);

}  // namespace vorn::fwpack
