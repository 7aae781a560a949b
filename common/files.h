// Small file-system helpers used by every part of both programs. All results
// follow the library's rule: true for success, out-values untouched on failure.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vorn::upgrader::utils {

class UniqueFd;

// True when the path, links followed, is a directory.
bool DirectoryExists(const std::string& path);

// True when the path, links followed, is a regular file (a dangling link,
// a directory or a device node is not).
bool FileExists(const std::string& path);

// Size of a regular file (links followed). False, size untouched, for
// anything else and for a file whose size does not fit 32 bits.
[[nodiscard]] bool FileSize(const std::string& path, unsigned int& size);

// Last modification time in whole seconds since the epoch (links followed);
// 0 when the path cannot be examined.
long FileModificationTime(const std::string& path);

// chmod(path, mode): mode is applied exactly, set-id and sticky bits included.
[[nodiscard]] bool SetPermissions(const std::string& path, unsigned int mode);

// Free bytes for unprivileged users on the file system holding path, after a
// flush of the file systems (FlushMountedFileSystems). bytes untouched on failure.
[[nodiscard]] bool MountFreeSpace(std::string path, std::uint64_t& bytes);
// The same as a 32-bit count: 4 GiB or more saturates at 0xFFFFFFFF.
[[nodiscard]] bool MountFreeSpace(std::string path, unsigned int& bytes);

// Removes whatever stands at path (file, link, node, or a directory with
// everything below it), never following a symbolic link. True when nothing
// is left at path afterwards (also when nothing was there).
[[nodiscard]] bool RemoveWhateverIsAt(const std::string& path);

// Creating a file anew at a name: the name is cleared, then the file is
// created with kCreateFlags (common/safe_path.h: O_EXCL, O_NOFOLLOW), so a
// name planted in a shared directory between the two steps makes the
// creation fail instead of being written through. What may be cleared and
// how the mode is applied are what the callers need differently.
namespace anew {

// What may stand at the name and be removed first.
enum class Clear {
    // As RemoveWhateverIsAt: a file, link or node of any file system, or a
    // directory with everything below it on the directory's file system.
    // Something left at the name fails the creation.
    kAnything,
    // A file, link or node; a directory stays, and the creation then fails
    // on it (EEXIST).
    kAnythingButADirectory,
    // As path::RemoveEntry: anything on the directory's file system, a
    // directory tree included; an entry on another file system (a mount, or
    // anything beneath one) fails the creation (EXDEV).
    kOnTheSameFileSystem,
};

// How the mode given is applied to the new file.
enum class Mode {
    kExact,         // fchmod: set-id and sticky bits included, the umask ignored
    kLessTheUmask,  // as open() gives it
};

struct Options {
    Clear clear;
    Mode mode;
    // The POSIX ACLs the file inherited from a default ACL of its directory
    // are removed and the mode set as without them (ClearInheritedAcls).
    bool clearInheritedAcls;
};

// The programs' fixed names in /tmp (the boot volume description, the files
// of WriteBufferToFile).
inline constexpr Options kFixedName{Clear::kAnything, Mode::kExact, false};
// The staged upgrade log and the destinations of a package's extraction.
inline constexpr Options kFreshFile{Clear::kAnythingButADirectory, Mode::kLessTheUmask, false};
// Staging names beside the entries a manifest describes, at a directory the
// no-follow walk reached (staged::CreateExclusive).
inline constexpr Options kStagingFile{Clear::kOnTheSameFileSystem, Mode::kLessTheUmask, true};

}  // namespace anew

// Clears leaf in the directory directoryFd as how.clear allows, creates it
// there write-only with kCreateFlags and mode (& 07777) and applies how's
// mode and ACL options. False, fd untouched and errno set, when the name
// could not be cleared or the file not created; a file created whose mode
// or ACLs could not be set is removed again.
[[nodiscard]] bool CreateAnewAt(int directoryFd, const std::string& leaf, unsigned int mode,
                                const anew::Options& how, UniqueFd& fd);

// The same for a path: its directory (links on the way followed, as for
// any path of the programs' own) and its last component. A path ending in
// "/" names no file (EISDIR).
[[nodiscard]] bool CreateAnew(const std::string& path, unsigned int mode, const anew::Options& how,
                              UniqueFd& fd);

// Creates path anew (anew::kFixedName, 0700) and writes the buffer in pieces of
// 1024 bytes, one write call each, short writes not retried. True when the
// written counts add up to length. Failures go to the system log (LOG_ERR).
// After a failure the file may hold part of the data.
[[nodiscard]] bool WriteBufferToFile(const std::string& path, const unsigned char* data,
                                     unsigned int length);

// First line of a sysfs-style attribute: one read of at most 128 bytes, cut at
// the first NUL and then at the first "\n" (nothing else trimmed). Failures
// are reported to the system log (LOG_ERR) and the upgrade log; value is only
// changed on success.
[[nodiscard]] bool ReadStringFromSysFSHandle(const std::string& path, std::string& value);


// Flushes the buffers of every file system in this program's mount table
// (syncfs on each one /proc/self/mountinfo lists). On the device that is
// every file system it has, the same ones sync() flushes; in a container or
// sandbox it does not wait for the other file systems of the machine. When
// the table cannot be read, or a file system it lists cannot be reached or
// flushed, it calls sync() instead, so it never flushes less than the mount
// table holds.
void FlushMountedFileSystems();
// The same with the mount table read from mountTable (mountinfo form).
void FlushFileSystemsListedIn(const std::string& mountTable);

}  // namespace vorn::upgrader::utils
