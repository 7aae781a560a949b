// Digests this run computed or wrote, keyed by file identity, and the
// entries a validation pass found right in every respect.
//
// Within one run a digest may be trusted for a file whose identity (device,
// inode, size, modification and change times) is unchanged since the digest
// was taken: no program can change a file's content without changing its
// change time, and every pass reads the same page cache. A change of
// metadata alone (chmod, chown) also moves the change time, so the entry is
// then carried over explicitly with Refresh by the code that made the change.
//
// The change time also moves with every change of mode, owner, xattrs or
// inode flags, so an entry found right in all of them (and in its content)
// is still right while its identity holds: a later pass takes the flag and
// xattrs as found instead of reading them again. Only entries with no
// finding are recorded, so no repair of the run works on them; and only
// when their change time lies a while before the pass began, so that a
// change within the same tick of a coarse file-system clock, which would
// leave the change time as it was, cannot follow the reading unseen.
// Refresh carries a digest over, never this record: what a repair touched
// is read again.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vorn::upgrader {

class DigestCache {
public:
    // The digest text remembered for exactly this identity; false (digest
    // untouched) when there is none or the identity moved on.
    [[nodiscard]] bool Lookup(const struct stat& st, std::string& digest) const {
        const auto it = entries.find(Key(st));
        if (it == entries.end() || !Same(it->second.stamp, Stamp(st)) || !it->second.hasDigest) {
            return false;
        }
        digest = it->second.digest;
        return true;
    }

    // Records the digest of the content of the file that st describes.
    void Remember(const struct stat& st, const std::string& digest) {
        entries[Key(st)] = Entry{Stamp(st), digest, true, {}};
    }

    // The entry at path, st its status as the pass read it, was found right
    // in every respect by a pass that began at passStart. Not recorded when
    // its change time is too recent (see above).
    void RememberRight(const struct stat& st, const std::string& path, const timespec& passStart) {
        if (static_cast<long long>(st.st_ctim.tv_sec) + kSettledSeconds >
            static_cast<long long>(passStart.tv_sec)) {
            return;
        }
        auto it = entries.find(Key(st));
        if (it == entries.end() || !Same(it->second.stamp, Stamp(st))) {
            it = entries.insert_or_assign(Key(st), Entry{Stamp(st), {}, false, {}}).first;
        }
        it->second.rightPath = path;
    }

    // Whether a pass found the entry at path right at exactly this identity.
    [[nodiscard]] bool KnownRight(const struct stat& st, const std::string& path) const {
        const auto it = entries.find(Key(st));
        return it != entries.end() && Same(it->second.stamp, Stamp(st)) && it->second.rightPath &&
               *it->second.rightPath == path;
    }

    // The moment a pass begins, for RememberRight.
    static timespec PassStart() {
        timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }

    // After a change of metadata only: when before still matched the entry,
    // the entry now describes after.
    void Refresh(const struct stat& before, const struct stat& after) {
        std::string digest;
        if (Key(before) == Key(after) && Lookup(before, digest)) Remember(after, digest);
    }

    void Forget(const struct stat& st) { entries.erase(Key(st)); }

private:
    using Identity = std::pair<unsigned long long, unsigned long long>;
    struct Times {
        long long size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    };
    // Longer than the coarsest clock a file system keeps times with (whole
    // seconds).
    static constexpr long long kSettledSeconds = 2;
    struct Entry {
        Times stamp;
        std::string digest;
        bool hasDigest = false;
        // The path a pass found right at this identity.
        std::optional<std::string> rightPath;
    };
    static Identity Key(const struct stat& st) {
        return {static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino)};
    }
    static Times Stamp(const struct stat& st) {
        return {static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long long>(st.st_mtim.tv_nsec),
                static_cast<long long>(st.st_ctim.tv_sec),
                static_cast<long long>(st.st_ctim.tv_nsec)};
    }
    static bool Same(const Times& a, const Times& b) {
        return a.size == b.size && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec &&
               a.ctimeSec == b.ctimeSec && a.ctimeNsec == b.ctimeNsec;
    }

    std::map<Identity, Entry> entries;
};

}  // namespace vorn::upgrader
