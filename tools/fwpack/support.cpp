/*
 * Provides the tool's output files, progress line, digests and full-length reads and writes. A
 * StagedOutput creates a temporary file, lets the caller fill it, and puts it in place on Commit;
 * otherwise its destructor deletes it. While it is open, its name also sits in a fixed global
 * table, from which the signal handler can delete it without touching any object.
 */
#include "tools/fwpack/support.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::fwpack {

void Warn(const std::string& text) { std::fprintf(stderr, "fwpack: warning: %s\n", text.c_str()); }

namespace {

// The temporary paths a signal handler must remove: fixed buffers, since the
// handler may only call async-signal-safe functions.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// An output that finds no free slot, or whose path is too long, still works; only the signal
// handler does not know of it.
constexpr std::size_t kMaxStaged = 4;
constexpr std::size_t kMaxStagedPath = 4096;
char gStaged[kMaxStaged][kMaxStagedPath];
volatile std::sig_atomic_t gStagedInUse[kMaxStaged];

int RegisterStaged(const std::string& path) {
    if (path.size() >= kMaxStagedPath) return -1;
    for (std::size_t i = 0; i < kMaxStaged; ++i) {
        if (!gStagedInUse[i]) {
            // The name is complete before the flag is raised, so the handler does not meet a
            // flagged slot with a half-copied path.
            std::memcpy(gStaged[i], path.c_str(), path.size() + 1);
            gStagedInUse[i] = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void UnregisterStaged(int slot) {
    // Outputs without a slot pass -1, which is ignored.
    if (slot >= 0) gStagedInUse[slot] = 0;
}

extern "C" void RemoveStagedAndDie(int signal) {
    for (std::size_t i = 0; i < kMaxStaged; ++i) {
        if (gStagedInUse[i]) ::unlink(gStaged[i]);
    }
    // With the default action restored, raising the signal again ends the process by that signal,
    // which its parent can see; otherwise this handler would be entered again.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void RemoveStagedOutputsOnSignals() {
    for (int signal : kStopSignals) std::signal(signal, RemoveStagedAndDie);
}

// Deletes the file before giving up the slot, so a signal arriving in between still finds the
// name.
StagedOutput::~StagedOutput() {
    if (!tempPath_.empty() && !committed_) {
        fd_.reset();
        ::unlink(tempPath_.c_str());
    }
    UnregisterStaged(slot_);
}

bool StagedOutput::Create(const std::string& finalPath, std::string& error, unsigned int mode) {
    std::string pattern = finalPath + ".partial-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // A signal between creating the file and registering it would leave the
    // partial file behind: hold the signals until the handler knows its name.
    sigset_t stopping, previous;
    sigemptyset(&stopping);
    for (int signal : kStopSignals) sigaddset(&stopping, signal);
    ::sigprocmask(SIG_BLOCK, &stopping, &previous);
    // Replaces the X characters in name with the real suffix. The file lies beside the final path,
    // so the later rename stays within one directory.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    // Saved at once, since the calls that follow may change errno.
    const int createError = errno;
    if (fd >= 0) slot_ = RegisterStaged(name.data());
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        error = "cannot create " + finalPath + ": " + std::strerror(createError);
        return false;
    }
    fd_.reset(fd);
    tempPath_ = name.data();
    finalPath_ = finalPath;
    // The umask can only be read by setting it, so it is put back immediately. mkostemp creates
    // the file with mode 0600, hence the explicit change: 0644 under umask 027 becomes 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, static_cast<mode_t>(mode) & ~mask) != 0) {
        error = "cannot set the mode of " + tempPath_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool StagedOutput::Commit(std::string& error) {
    upgrader::utils::UniqueFd fd = std::move(fd_);
    // After CloseDescriptor the file is opened again just for fsync, which flushes the file's data
    // whoever wrote it.
    if (!fd) fd.reset(::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
    // Must precede the rename, or a crash could leave the final name on incomplete data. On
    // failure committed_ stays false and the destructor removes the temporary file.
    if (!fd || ::fsync(fd.get()) != 0 || !fd.close()) {
        error = "cannot write " + finalPath_ + ": " + std::strerror(errno);
        return false;
    }
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        error = "cannot rename " + tempPath_ + " to " + finalPath_ + ": " + std::strerror(errno);
        return false;
    }
    committed_ = true;
    UnregisterStaged(slot_);
    // Another output may take the freed slot, and the destructor must not release it a second
    // time.
    slot_ = -1;
    // Make the rename itself durable.
    std::vector<char> copy(finalPath_.begin(), finalPath_.end());
    // dirname may modify its argument, so it gets a writable copy.
    copy.push_back('\0');
    upgrader::utils::UniqueFd dir(
        ::open(::dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is not reported, as the output is already in place.
    if (dir) ::fsync(dir.get());
    return true;
}

Progress::Progress(std::string what, std::uint64_t total)
    : what_(std::move(what)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    if (!enabled_) return;
    // Forced past the time limit, so the last line shows the final count; without Complete that
    // may be less than 100%.
    Draw(true);
    std::fputc('\n', stderr);
}

void Progress::Advance(std::uint64_t amount) {
    done_ += amount;
    Draw(false);
}

void Progress::Draw(bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // A total of zero counts as finished, which also avoids dividing by zero.
    const unsigned percent = total_ ? static_cast<unsigned>(done_ * 100 / total_) : 100;
    std::fprintf(stderr, "\r%s: %3u%% (%llu MiB of %llu MiB)", what_.c_str(), percent,
                 static_cast<unsigned long long>(done_ >> 20),
                 static_cast<unsigned long long>(total_ >> 20));
    std::fflush(stderr);
}

// A failed setup clears ok_, which turns later updates into no-ops and makes the result empty.
Digest::Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
}

void Digest::Update(const void* data, std::size_t length) {
    if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
}

std::string Digest::FinishRaw() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1) {
        ok_ = false;
        return std::string();
    }
    // Cleared after success too, so a second finish returns an empty string; Ok must be asked
    // before finishing.
    ok_ = false;
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string Digest::FinishHex() { return Hex(FinishRaw()); }

std::string Hex(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(raw.size() * 2);
    // Unsigned, so that bytes from 0x80 up give valid indexes: 0xAB yields 10 and 11, written
    // "ab".
    for (unsigned char c : raw) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

bool WriteAll(int fd, const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        ssize_t put = ::write(fd, p, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the caller's message.
            if (put == 0) errno = ENOSPC;
            return false;
        }
        p += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// A result smaller than count means end of file, not an interrupted read.
long long ReadUpTo(int fd, void* buffer, std::size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(fd, p + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

}  // namespace vorn::fwpack
