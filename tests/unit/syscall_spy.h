// Watches the system calls of the library under test. Test programs that use
// it link with -Wl,--wrap for write, read, ioctl, unlink, sync, syncfs, flistxattr and the
// nettle digest updates (see CMakeLists.txt), so the library's calls pass through here first.
// Only calls on descriptors above 2 are recorded (test output is left alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace vorn::test::spy {

struct IoctlCall {
    unsigned long request;
    int word;  // the flag word passed in (SETFLAGS) or handed back (GETFLAGS)
};

// Starts a fresh recording with no faults armed; End() stops it. A Session
// does both.
void Begin();
void End();
class Session {
public:
    Session() { Begin(); }
    ~Session() { End(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

std::vector<std::size_t> WriteSizes();
std::vector<std::size_t> ReadSizes();
std::vector<std::size_t> DigestUpdateSizes();
std::vector<IoctlCall> IoctlCalls();
std::size_t UnlinkCount();
std::size_t SyncCount();
// flistxattr calls (any descriptor): how often xattr names were listed.
std::size_t XattrListCount();
// The file system (st_dev) of each descriptor handed to syncfs, in order.
std::vector<dev_t> SyncfsDevices();

// Faults and fakes, active until End().
void FailWriteNumber(int n, int error);  // the n-th recorded write (1-based) fails
void FailReadNumber(int n, int error);   // the n-th recorded read (1-based) fails
void CapWriteSize(std::size_t maximum);  // writes transfer at most this many bytes
void FailIoctl(unsigned long request, int error);
// FS_IOC_GETFLAGS answers with this word and FS_IOC_SETFLAGS is recorded and
// succeeds, without reaching the file system.
void FakeInodeFlags(int word);
// statvfs answers with this block size and these blocks available (the
// other fields as the file system gives them).
void FakeFreeSpace(unsigned long blockSize, std::uint64_t availableBlocks);

}  // namespace vorn::test::spy
