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

// Creating a file anew at a name. Each form clears the name, then creates
// the file with kCreateFlags (common/safe_path.h: O_EXCL, O_NOFOLLOW), so a
// name planted in a shared directory between the two steps makes the
// creation fail instead of being written through. They differ in what they
// clear and in the mode, as their callers need:
//   CreateFileAnew     the programs' fixed names in /tmp (the boot volume
//                      description, the files of WriteBufferToFile):
//                      anything at the name goes, a directory tree included
//                      (RemoveWhateverIsAt); mode exact (fchmod), not less
//                      the umask.
//   CreateFreshFile    the staged upgrade log: a file, link or node goes, a
//                      directory stays and the creation fails on it; mode
//                      less the umask.
//   staged::CreateExclusive (common/staged_file.h)   staging names beside
//                      the entries a manifest describes, at a directory the
//                      no-follow walk reached: anything on the same file
//                      system goes; mode less the umask, inherited ACLs
//                      cleared.
// fd untouched on failure.
[[nodiscard]] bool CreateFileAnew(const std::string& path, unsigned int mode, UniqueFd& fd);

// Removes whatever is at path, creates it anew (0700) and writes the buffer in pieces of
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

// A new, empty file at a fixed name in a folder others can write to (/tmp):
// whatever stands at the name (file, link, node) is removed first, then the
// file is created exclusively without following a link (O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC, write-only) with mode less the umask. Something
// planted again between the two steps makes the creation fail instead of
// being written through. fd untouched on failure (errno tells why). See
// CreateFileAnew for how the forms of creating anew differ.
[[nodiscard]] bool CreateFreshFile(const std::string& path, mode_t mode, UniqueFd& fd);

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
