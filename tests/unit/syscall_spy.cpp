/*
 * Puts a recording layer between the library under test and the system calls and digest updates
 * that the linker redirects here. Both sides share one static State: Begin resets it and switches
 * recording on, the tests arm faults in it and read copies of its records, and the wrappers
 * consult it before they answer themselves or hand the call to the __real_ function. Faults have
 * to be armed after Begin, which wipes them, and records have to be read before End. While no
 * recording is active the wrappers pass calls through unchanged.
 */
#include "tests/unit/syscall_spy.h"

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <utility>

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

extern "C" {
// With --wrap the linker resolves a __real_ name to the original function. The wrappers have to
// call these, since a plain write() here would lead back into __wrap_write.
ssize_t __real_write(int fd, const void* data, size_t size);
ssize_t __real_read(int fd, void* data, size_t size);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_unlink(const char* path);
void __real_nettle_sha1_update(sha1_ctx* ctx, size_t length, const uint8_t* data);
void __real_nettle_md5_update(md5_ctx* ctx, size_t length, const uint8_t* data);
void __real_nettle_sha512_update(sha512_ctx* ctx, size_t length, const uint8_t* data);
void __real_sync(void);
int __real_syncfs(int fd);
int __real_statvfs64(const char* path, struct statvfs64* buffer);
ssize_t __real_flistxattr(int fd, char* list, size_t size);
}

namespace vorn::test::spy {

namespace {

struct State {
    bool active = false;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> reads;
    std::vector<std::size_t> digestUpdates;
    std::vector<IoctlCall> ioctls;
    std::size_t unlinks = 0;
    std::size_t syncs = 0;
    std::size_t xattrLists = 0;
    std::vector<dev_t> syncfsDevices;
    // Zero means disarmed: the wrappers compare this number after recording the call, when the
    // count is already at least 1.
    int failWriteNumber = 0;
    int failWriteError = 0;
    int failReadNumber = 0;
    int failReadError = 0;
    std::optional<std::size_t> writeCap;
    std::map<unsigned long, int> ioctlFailures;
    std::optional<int> fakeFlags;
    std::optional<std::pair<unsigned long, std::uint64_t>> fakeFreeSpace;
};

State& S() {
    // Constructed on first use, so a wrapper reached while other files' globals are still being
    // initialised finds a complete state.
    static State state;
    return state;
}

}  // namespace

void Begin() {
    S() = State{};
    // Has to follow the assignment, because a default State is inactive.
    S().active = true;
}
void End() { S() = State{}; }

std::vector<std::size_t> WriteSizes() { return S().writes; }
std::vector<std::size_t> ReadSizes() { return S().reads; }
std::vector<std::size_t> DigestUpdateSizes() { return S().digestUpdates; }
std::vector<IoctlCall> IoctlCalls() { return S().ioctls; }
std::size_t UnlinkCount() { return S().unlinks; }
std::size_t SyncCount() { return S().syncs; }
std::size_t XattrListCount() { return S().xattrLists; }
std::vector<dev_t> SyncfsDevices() { return S().syncfsDevices; }

void FailWriteNumber(int n, int error) {
    // The count runs from Begin, not from this call: after two recorded writes, n = 3 makes the
    // next one fail.
    S().failWriteNumber = n;
    S().failWriteError = error;
}
void FailReadNumber(int n, int error) {
    S().failReadNumber = n;
    S().failReadError = error;
}
void CapWriteSize(std::size_t maximum) { S().writeCap = maximum; }
// Holds for each later call with this request until End; arming the same request again replaces
// the error.
void FailIoctl(unsigned long request, int error) { S().ioctlFailures[request] = error; }
void FakeInodeFlags(int word) { S().fakeFlags = word; }
void FakeFreeSpace(unsigned long blockSize, std::uint64_t availableBlocks) {
    S().fakeFreeSpace = std::make_pair(blockSize, availableBlocks);
}

}  // namespace vorn::test::spy

using vorn::test::spy::S;

// The wrappers are kept by "used": the link-time optimiser sees no caller,
// since the linker turns the calls into calls of the wrappers only after it.
extern "C" __attribute__((used)) ssize_t __wrap_write(int fd, const void* data, size_t size) {
    auto& s = S();
    if (!s.active || fd <= 2) return __real_write(fd, data, size);
    // Recorded before the fault and the cap are applied, so a failing write is counted too and a
    // capped one shows the size the caller asked for.
    s.writes.push_back(size);
    if (s.failWriteNumber == static_cast<int>(s.writes.size())) {
        errno = s.failWriteError;
        return -1;
    }
    // Gives the caller a genuine short write. With a cap of 4, a caller that loops over 10 bytes
    // is recorded as 10, 6 and 2.
    if (s.writeCap && size > *s.writeCap) size = *s.writeCap;
    return __real_write(fd, data, size);
}

extern "C" __attribute__((used)) ssize_t __wrap_read(int fd, void* data, size_t size) {
    auto& s = S();
    if (!s.active || fd <= 2) return __real_read(fd, data, size);
    s.reads.push_back(size);
    // The real read is not made, so the file offset stays where it was; a retry is the next number
    // and goes through.
    if (s.failReadNumber == static_cast<int>(s.reads.size())) {
        errno = s.failReadError;
        return -1;
    }
    return __real_read(fd, data, size);
}

// _FILE_OFFSET_BITS=64 makes every statvfs call one of statvfs64.
extern "C" __attribute__((used)) int __wrap_statvfs64(const char* path, struct statvfs64* buffer) {
    const int rc = __real_statvfs64(path, buffer);
    const auto& s = S();
    // The real call comes first, so a path that fails keeps its own error and the remaining fields
    // are genuine.
    if (rc == 0 && s.active && s.fakeFreeSpace) {
        buffer->f_bsize = s.fakeFreeSpace->first;
        // Both size fields get the same value, so a caller may multiply f_bavail by either: 4096
        // with 10 blocks is 40960 bytes both ways.
        buffer->f_frsize = s.fakeFreeSpace->first;
        buffer->f_bavail = s.fakeFreeSpace->second;
    }
    return rc;
}

extern "C" __attribute__((used)) int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    auto& s = S();
    if (!s.active) return __real_ioctl(fd, request, argument);
    int* word = static_cast<int*>(argument);
    const auto failure = s.ioctlFailures.find(request);
    // Looked up before the faked flags, so an armed failure wins over FakeInodeFlags. The argument
    // is not read, hence the recorded word 0.
    if (failure != s.ioctlFailures.end()) {
        s.ioctls.push_back({request, 0});
        errno = failure->second;
        return -1;
    }
    if (s.fakeFlags && request == FS_IOC_GETFLAGS) {
        *word = *s.fakeFlags;
        s.ioctls.push_back({request, *word});
        return 0;
    }
    if (s.fakeFlags && request == FS_IOC_SETFLAGS) {
        s.ioctls.push_back({request, *word});
        // Stored so that a later FS_IOC_GETFLAGS hands back what was set, as a caller that reads,
        // changes and writes the word expects.
        s.fakeFlags = *word;
        return 0;
    }
    // The argument is read as an int just for the two flag requests; for others it may point to
    // something else, and 0 is recorded. A word being set is taken before the call, a word being
    // fetched after it, once the kernel has filled it in.
    const int before = (request == FS_IOC_SETFLAGS) ? *word : 0;
    const int rc = __real_ioctl(fd, request, argument);
    s.ioctls.push_back({request, request == FS_IOC_GETFLAGS ? *word : before});
    return rc;
}

extern "C" __attribute__((used)) int __wrap_unlink(const char* path) {
    // Counted before the call, so an unlink that fails counts as well.
    if (S().active) ++S().unlinks;
    return __real_unlink(path);
}

// Every digest's feeding lands in one list, in call order.
extern "C" __attribute__((used)) void __wrap_nettle_sha1_update(sha1_ctx* ctx, size_t length,
                                                                const uint8_t* data) {
    if (S().active) S().digestUpdates.push_back(length);
    __real_nettle_sha1_update(ctx, length, data);
}

extern "C" __attribute__((used)) void __wrap_nettle_md5_update(md5_ctx* ctx, size_t length,
                                                               const uint8_t* data) {
    if (S().active) S().digestUpdates.push_back(length);
    __real_nettle_md5_update(ctx, length, data);
}

extern "C" __attribute__((used)) void __wrap_nettle_sha512_update(sha512_ctx* ctx, size_t length,
                                                                  const uint8_t* data) {
    if (S().active) S().digestUpdates.push_back(length);
    __real_nettle_sha512_update(ctx, length, data);
}

extern "C" void __wrap_sync(void) {
    if (S().active) ++S().syncs;
    __real_sync();
}

extern "C" __attribute__((used)) ssize_t __wrap_flistxattr(int fd, char* list, size_t size) {
    if (S().active) ++S().xattrLists;
    return __real_flistxattr(fd, list, size);
}

extern "C" int __wrap_syncfs(int fd) {
    struct stat st {};
    // A descriptor that fstat rejects leaves no record, but the real syncfs still gets it and
    // reports the error.
    if (S().active && ::fstat(fd, &st) == 0) S().syncfsDevices.push_back(st.st_dev);
    return __real_syncfs(fd);
}
