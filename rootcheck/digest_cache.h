// Digests this run computed or wrote, keyed by file identity.
//
// Within one run a digest may be trusted for a file whose identity (device,
// inode, size, modification and change times) is unchanged since the digest
// was taken: no program can change a file's content without changing its
// change time, and every pass reads the same page cache. A change of
// metadata alone (chmod, chown) also moves the change time, so the entry is
// then carried over explicitly with Refresh by the code that made the change.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>

namespace vorn::upgrader {

class DigestCache {
public:
    // The digest text remembered for exactly this identity; false (digest
    // untouched) when there is none or the identity moved on.
    [[nodiscard]] bool Lookup(const struct stat& st, std::string& digest) const {
        const auto it = entries.find(Key(st));
        if (it == entries.end() || !Same(it->second.stamp, Stamp(st))) return false;
        digest = it->second.digest;
        return true;
    }

    // Records the digest of the content of the file that st describes.
    void Remember(const struct stat& st, const std::string& digest) {
        entries[Key(st)] = Entry{Stamp(st), digest};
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
    struct Entry {
        Times stamp;
        std::string digest;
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
