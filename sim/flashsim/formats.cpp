/*
 * Turns UBI images and UBIFS directory trees into bytes and back, in a simple layout of its own: a
 * magic line, text header lines, then raw content whose length was announced in the text. A UBI
 * image lists all volumes first and puts their data after the "end" line, whereas a packed tree
 * puts each entry's content right behind its line. Readers walk one position through this mix of
 * text and binary, so each encoder and its decoder must change together. Damaged input is reported
 * through return values, mostly with a reason in why, while failures to access or create files
 * throw through Fail.
 */
#include "formats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace flashsim {

namespace {

// Each magic includes its newline, so the first header line starts right after it and readers can
// begin at the length of the magic.
const std::string kUbiMagic = "VSIMUBI1\n";
const std::string kUbifsMagic = "VSIMUBIFS1\n";
// Superblock, master, log, LPT and orphan areas and a little index room.
constexpr uint64_t kUbifsOverheadLebs = 20;
// Bytes that LebsNeeded adds for each directory entry on top of its packed content.
constexpr uint64_t kEntryOverhead = 512;

// Adds the characters only, without a terminator or newline; callers put in the separators that
// the readers expect.
void Append(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Reads one '\n'-ended line starting at pos; false when none is left.
bool NextLine(const Bytes& b, size_t& pos, std::string& line) {
    // pos must not be past the end. It moves behind the newline only on success, and text without
    // a closing newline does not count as a line. Raw content has to be stepped over by its length
    // first, as it may contain newlines of its own.
    auto it = std::find(b.begin() + static_cast<long>(pos), b.end(), '\n');
    if (it == b.end()) return false;
    line.assign(b.begin() + static_cast<long>(pos), it);
    pos = static_cast<size_t>(it - b.begin()) + 1;
    return true;
}

bool StartsWith(const Bytes& b, const std::string& s) {
    return b.size() >= s.size() && std::equal(s.begin(), s.end(), b.begin());
}

// Matches "key number" with exactly one space: "peb 131072" with key "peb" gives 131072. A second
// space would be left for ParseNumber, which refuses it.
bool KeyNumber(const std::string& line, const char* key, uint64_t& v) {
    std::string k = std::string(key) + " ";
    return line.compare(0, k.size(), k) == 0 && ParseNumber(line.substr(k.size()), v);
}

// Refuses empty and absolute paths, newlines, and "." or ".." as a part, so the text of a stored
// path cannot climb above the directory it is joined to. "a//b" fails too, because of its empty
// part.
bool ValidPath(const std::string& p) {
    if (p.empty() || p[0] == '/' || p.find('\n') != std::string::npos) return false;
    std::stringstream in(p);
    std::string part;
    while (std::getline(in, part, '/'))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// Walks the tree depth first and writes one record per entry, with paths relative to root. A file
// record is "f mode mtime size path", then the content and a newline; a link has its target as
// content and no mode or time. Directories carry no content.
void PackEntries(const std::string& root, const std::string& rel, Bytes& out, uint64_t& entries) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) Fail("cannot open directory " + dir + ": " + strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the same tree pack to the same bytes.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        ++entries;
        std::string full = root + "/" + r;
        // Records are split at newlines, so such a name would break the entry in two when read
        // back.
        if (n.find('\n') != std::string::npos) Fail("file name with a newline: " + full);
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) Fail("cannot stat " + full);
        char mode[48];  // permission bits and modification time
        snprintf(mode, sizeof mode, "%04o %lld", static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<long long>(st.st_mtime));
        if (S_ISDIR(st.st_mode)) {
            // The directory's own line comes before its contents, so UnpackTree has created it by
            // the time the entries inside need it.
            Append(out, std::string("d ") + mode + " " + r + "\n");
            PackEntries(root, r, out, entries);
        } else if (S_ISREG(st.st_mode)) {
            Bytes data;
            if (!ReadWholeFile(full, data)) Fail("cannot read " + full);
            Append(out,
                   std::string("f ") + mode + " " + std::to_string(data.size()) + " " + r + "\n");
            out.insert(out.end(), data.begin(), data.end());
            out.push_back('\n');
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
            ssize_t n2 = readlink(full.c_str(), target.data(), target.size());
            if (n2 < 0) Fail("cannot read link " + full);
            // The length comes from readlink, which adds no terminator, and not from the buffer
            // size.
            Append(out, "l " + std::to_string(n2) + " " + r + "\n");
            out.insert(out.end(), target.begin(), target.begin() + n2);
            out.push_back('\n');
        } else {
            Fail("cannot store special file " + full + " in the image");
        }
    }
}

}  // namespace

// Returns nullptr for an unknown id. The pointer leads into volumes and is lost when that vector
// changes.
const UbiVolume* UbiImage::Find(unsigned id) const {
    for (const UbiVolume& v : volumes)
        if (v.id == id) return &v;
    return nullptr;
}

// The 64 header bytes are rounded up to whole I/O units, twice. With peb 131072 and minIo 2048
// that is 131072 - 2 * 2048 = 126976; with minIo 1 each header takes 64 bytes. minIo must not be
// 0, and peb must be larger than both headers together.
uint64_t LebSize(uint64_t peb, uint64_t minIo) {
    uint64_t header = (64 + minIo - 1) / minIo * minIo;  // EC and VID headers, one I/O unit each
    return peb - 2 * header;
}

// Writes the geometry, one table line per volume, "end", and then the data of all volumes in table
// order. The data has no markers of its own, so DecodeUbi finds each piece only by adding up the
// lengths in the table.
Bytes EncodeUbi(const UbiImage& image) {
    Bytes out;
    Append(out, kUbiMagic);
    Append(out, "peb " + std::to_string(image.peb) + "\nmin-io " + std::to_string(image.minIo) +
                    "\nleb " + std::to_string(image.leb) + "\n");
    for (const UbiVolume& v : image.volumes) {
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", Crc32(v.data.data(), v.data.size()));
        // The name goes last because it is read as the rest of the line and may therefore contain
        // spaces.
        Append(out, "vol " + std::to_string(v.id) + " " + v.type + " " +
                        std::to_string(v.reservedBytes) + " " + std::to_string(v.data.size()) +
                        " " + crc + " " + v.name + "\n");
    }
    Append(out, "end\n");
    for (const UbiVolume& v : image.volumes) out.insert(out.end(), v.data.begin(), v.data.end());
    // Fills the last erase block with 0xFF: 300000 bytes with a peb of 131072 grow by 93216 to
    // 393216, three blocks. peb must not be 0.
    if (out.size() % image.peb) out.resize(out.size() + image.peb - out.size() % image.peb, 0xFF);
    return out;
}

// Tells erased flash, a valid image and anything else apart. The result is built in a local image
// and handed over only when every volume has passed its CRC, so image is untouched otherwise; why
// is set for kForeign alone. Bytes after the last volume's data are ignored, which lets the
// padding through.
FlashContent DecodeUbi(const Bytes& flash, UbiImage& image, std::string& why) {
    // Comes before the magic check, so blank flash is not reported as damaged. Empty input also
    // counts as erased.
    if (std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }))
        return FlashContent::kErased;
    if (!StartsWith(flash, kUbiMagic)) {
        why = "bad UBI magic";
        return FlashContent::kForeign;
    }
    UbiImage img;
    size_t pos = kUbiMagic.size();
    std::string line;
    if (!NextLine(flash, pos, line) || !KeyNumber(line, "peb", img.peb) ||
        !NextLine(flash, pos, line) || !KeyNumber(line, "min-io", img.minIo) ||
        !NextLine(flash, pos, line) || !KeyNumber(line, "leb", img.leb)) {
        why = "damaged UBI header";
        return FlashContent::kForeign;
    }
    // Length and CRC of each volume, at the same index as in img.volumes, kept until the table
    // ends and the data begins.
    std::vector<std::pair<uint64_t, uint32_t>> sizes;
    for (;;) {
        if (!NextLine(flash, pos, line)) {
            why = "damaged volume table";
            return FlashContent::kForeign;
        }
        if (line == "end") break;
        std::istringstream in(line);
        std::string word, crcText;
        UbiVolume v;
        uint64_t len = 0;
        if (!(in >> word >> v.id >> v.type >> v.reservedBytes >> len >> crcText) || word != "vol") {
            why = "damaged volume table";
            return FlashContent::kForeign;
        }
        std::getline(in, v.name);
        // Removes just the separator, so a name that itself starts with a space survives.
        if (!v.name.empty() && v.name[0] == ' ') v.name.erase(0, 1);
        img.volumes.push_back(v);
        sizes.emplace_back(len, static_cast<uint32_t>(strtoul(crcText.c_str(), nullptr, 16)));
    }
    for (size_t i = 0; i < img.volumes.size(); ++i) {
        uint64_t len = sizes[i].first;
        // pos never exceeds the flash size, so the subtraction cannot wrap, and an oversized
        // length is caught before any data is copied.
        if (len > flash.size() - pos) {
            why = "volume " + std::to_string(img.volumes[i].id) + " runs past the end of the flash";
            return FlashContent::kForeign;
        }
        img.volumes[i].data.assign(flash.begin() + static_cast<long>(pos),
                                   flash.begin() + static_cast<long>(pos + len));
        pos += len;
        if (Crc32(img.volumes[i].data.data(), len) != sizes[i].second) {
            why = "volume " + std::to_string(img.volumes[i].id) + " data CRC mismatch";
            return FlashContent::kForeign;
        }
    }
    image = img;
    return FlashContent::kUbi;
}

// Packs the directory's contents, not the directory itself. entries may be null; otherwise it
// receives the number of entries at all levels, which LebsNeeded takes as input. A leb of 0 leaves
// the image without padding.
Bytes PackTree(const std::string& dir, const UbifsHeader& header, uint64_t* entries) {
    uint64_t count = 0;
    Bytes out;
    Append(out, kUbifsMagic);
    Append(out, "leb " + std::to_string(header.leb) + "\nmin-io " + std::to_string(header.minIo) +
                    "\nmax-leb-cnt " + std::to_string(header.maxLebCount) + "\n");
    PackEntries(dir, "", out, count);
    if (entries) *entries = count;
    Append(out, "end\n");
    if (header.leb && out.size() % header.leb)
        out.resize(out.size() + header.leb - out.size() % header.leb, 0xFF);
    return out;
}

// Rounds content and per-entry cost up to whole LEBs and adds the fixed overhead. With 300000 used
// bytes, 10 entries and a leb of 126976 that is (300000 + 5120) / 126976, rounded up to 3, plus 20
// = 23. Trimming removes only padding, since packed content ends with the "end" line. leb must not
// be 0.
uint64_t LebsNeeded(const Bytes& packed, uint64_t entries, uint64_t leb) {
    uint64_t used = packed.size();
    while (used > 0 && packed[used - 1] == 0xFF) --used;
    return kUbifsOverheadLebs + (used + entries * kEntryOverhead + leb - 1) / leb;
}

// Reads the three geometry lines in the order PackTree writes them. On failure it returns false
// and leaves header as it was.
bool ReadUbifsHeader(const Bytes& image, UbifsHeader& header) {
    if (!StartsWith(image, kUbifsMagic)) return false;
    size_t pos = kUbifsMagic.size();
    std::string line;
    UbifsHeader h;
    if (!NextLine(image, pos, line) || !KeyNumber(line, "leb", h.leb) ||
        !NextLine(image, pos, line) || !KeyNumber(line, "min-io", h.minIo) ||
        !NextLine(image, pos, line) || !KeyNumber(line, "max-leb-cnt", h.maxLebCount))
        return false;
    header = h;
    return true;
}

// Recreates the tree below dir, which must already exist. Entries are created as they are read, so
// a damaged image leaves behind what was unpacked before the fault. A directory or link that is
// already there makes it throw, while an existing file is overwritten.
bool UnpackTree(const Bytes& image, const std::string& dir, std::string& why) {
    UbifsHeader h;
    if (!ReadUbifsHeader(image, h)) {
        why = "no UBIFS superblock";
        return false;
    }
    size_t pos = kUbifsMagic.size();
    std::string line;
    // Steps over the geometry lines; ReadUbifsHeader has just found all three, so these calls
    // succeed.
    for (int i = 0; i < 3; ++i) NextLine(image, pos, line);
    // Directories get their times once everything inside them exists.
    std::vector<std::pair<std::string, time_t>> dirTimes;
    auto setTime = [](const std::string& path, time_t t) {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        // Sets access and modification time alike. The result is ignored, so a time that cannot be
        // set does not stop the unpacking.
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    for (;;) {
        if (!NextLine(image, pos, line)) {
            why = "truncated UBIFS image";
            return false;
        }
        if (line == "end") break;
        std::istringstream in(line);
        std::string kind, modeText, timeText, sizeText, path;
        in >> kind;
        // Fields are taken in the order PackEntries wrote them. Links have no mode or time, so
        // reading those for "l" would swallow the size and the path.
        if (kind == "d" || kind == "f") in >> modeText >> timeText;
        if (kind == "f" || kind == "l") in >> sizeText;
        uint64_t size = 0, mtime = 0;
        bool ok = (kind == "d" || kind == "f" || kind == "l") &&
                  (kind == "l" || (!modeText.empty() && ParseNumber(timeText, mtime))) &&
                  (kind == "d" || ParseNumber(sizeText, size));
        if (!ok) {
            why = "damaged entry: " + line;
            return false;
        }
        // The mode is stored in octal: "0755" becomes rwxr-xr-x. For links the text is empty, and
        // the resulting 0 is not used.
        mode_t mode = static_cast<mode_t>(strtoul(modeText.c_str(), nullptr, 8));
        std::getline(in, path);
        if (!path.empty() && path[0] == ' ') path.erase(0, 1);
        if (!ValidPath(path)) {
            why = "bad path in image: " + path;
            return false;
        }
        std::string full = dir + "/" + path;
        if (kind == "d") {
            if (mkdir(full.c_str(), mode) != 0)
                Fail("cannot create " + full + ": " + strerror(errno));
            // mkdir lets the umask remove permission bits; chmod puts the stored mode in place.
            // Files get the same treatment below.
            chmod(full.c_str(), mode);
            dirTimes.emplace_back(full, static_cast<time_t>(mtime));
            continue;
        }
        if (size + 1 > image.size() - pos || image[pos + size] != '\n') {
            why = "truncated UBIFS image";
            return false;
        }
        Bytes data(image.begin() + static_cast<long>(pos),
                   image.begin() + static_cast<long>(pos + size));
        // The extra 1 is the newline that PackEntries puts after the content, so pos lands on the
        // next entry's line.
        pos += size + 1;
        if (kind == "f") {
            WriteWholeFile(full, data, static_cast<unsigned>(mode));
            chmod(full.c_str(), mode);
            setTime(full, static_cast<time_t>(mtime));
        } else if (symlink(std::string(data.begin(), data.end()).c_str(), full.c_str()) != 0) {
            Fail("cannot create link " + full + ": " + strerror(errno));
        }
    }
    // Creating an entry updates the time of the directory around it, so times set earlier would be
    // lost. Going backwards handles inner directories before the ones that hold them.
    for (auto it = dirTimes.rbegin(); it != dirTimes.rend(); ++it) setTime(it->first, it->second);
    return true;
}

}  // namespace flashsim
