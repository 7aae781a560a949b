#include "common/entry_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace vorn::upgrader::utils {

namespace {

// statx fields as fstatat gives them: the same numbers, the same dev_t
// encoding, so identities and stamps compare equal whichever call took them.
void ToStat(const struct statx& sx, struct stat& st) {
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = static_cast<ino_t>(sx.stx_ino);
    st.st_mode = static_cast<mode_t>(sx.stx_mode);
    st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
    st.st_uid = static_cast<uid_t>(sx.stx_uid);
    st.st_gid = static_cast<gid_t>(sx.stx_gid);
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim.tv_sec = static_cast<time_t>(sx.stx_atime.tv_sec);
    st.st_atim.tv_nsec = static_cast<long>(sx.stx_atime.tv_nsec);
    st.st_mtim.tv_sec = static_cast<time_t>(sx.stx_mtime.tv_sec);
    st.st_mtim.tv_nsec = static_cast<long>(sx.stx_mtime.tv_nsec);
    st.st_ctim.tv_sec = static_cast<time_t>(sx.stx_ctime.tv_sec);
    st.st_ctim.tv_nsec = static_cast<long>(sx.stx_ctime.tv_nsec);
}

}  // namespace

bool EntryStatusAt(int directoryFd, const char* leaf, struct stat& st, CompressionFlag& flag) {
    struct statx sx {};
    const int result = ::statx(directoryFd, leaf, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                               STATX_BASIC_STATS, &sx);
    if (result != 0 && errno != ENOSYS) return false;
    if (result == 0 && (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
        ToStat(sx, st);
        if ((sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) == 0) {
            flag = CompressionFlag::kUnknown;
        } else {
            flag = (sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0 ? CompressionFlag::kSet
                                                                    : CompressionFlag::kClear;
        }
        return true;
    }
    // A kernel without statx, or a file system that leaves basic fields
    // out: the plain query, and the flag is asked for the old way.
    struct stat probe {};
    if (::fstatat(directoryFd, leaf, &probe, AT_SYMLINK_NOFOLLOW) != 0) return false;
    st = probe;
    flag = CompressionFlag::kUnknown;
    return true;
}

}  // namespace vorn::upgrader::utils
