// ubiattach, ubidetach, ubiformat, ubimkvol, mkfs.ubifs, ubinize and the
// mount helper for UBIFS.
//
// While a UBI device is attached, each of its volumes that holds a UBIFS
// image (or nothing yet) is unpacked into its live directory below
// /.flashsim/live; "mount -t ubifs" bind-mounts that directory. The live
// trees go back into the partition when the device is detached and when the
// sandbox powers the device off (flashsim power-off).
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "flashsim.h"
#include "formats.h"
#include "options.h"

namespace flashsim {

namespace {

// Reserved per UBI device: two layout-volume blocks, one for wear-levelling,
// one for atomic LEB changes, and 20 per 1024 blocks of the whole NAND chip
// (512 blocks of 128 KiB) for bad-block handling.
constexpr uint64_t kReservedPebs = 4;
// Integer arithmetic: 512 * 20 / 1024 = 10 blocks, whatever the size of the partition itself.
constexpr uint64_t kBadBlockReservePebs = 512 * 20 / 1024;
// UBI device N gets major 240 + N. Minor 0 is the device itself, so volume V takes minor V + 1.
constexpr unsigned kUbiMajorBase = 240;
// Bounds the search for a free number in UbiAttach, which tries 0 to 31.
constexpr unsigned kMaxUbiDevices = 32;

// One line "UBI MTD" of kAttachFile. This file is how one tool run learns what an earlier one
// attached.
struct Attachment {
    unsigned ubi;
    unsigned mtd;
};

// A file that cannot be read counts as nothing attached. Reading stops at the first pair that is
// not two numbers.
std::vector<Attachment> ReadAttachments() {
    std::vector<Attachment> list;
    std::string text;
    if (!ReadText(kAttachFile, text)) return list;
    std::istringstream in(text);
    unsigned ubi, mtd;
    while (in >> ubi >> mtd) list.push_back({ubi, mtd});
    return list;
}

// Writes the complete list, so callers read the file, change the list and hand all of it back.
void WriteAttachments(const std::vector<Attachment>& list) {
    std::string out;
    for (const Attachment& a : list)
        out += std::to_string(a.ubi) + " " + std::to_string(a.mtd) + "\n";
    WriteText(kAttachFile, out);
}

// The result points into the list, so it is valid only while the list exists and is not changed;
// null when the number is not attached.
const Attachment* FindByUbi(const std::vector<Attachment>& list, unsigned ubi) {
    for (const Attachment& a : list)
        if (a.ubi == ubi) return &a;
    return nullptr;
}

// As FindByUbi, by partition number. UbiAttach refuses a partition that is already listed, so
// there is at most one match to find.
const Attachment* FindByMtd(const std::vector<Attachment>& list, unsigned mtd) {
    for (const Attachment& a : list)
        if (a.mtd == mtd) return &a;
    return nullptr;
}

std::string UbiSys(unsigned ubi) { return "/sys/class/ubi/ubi" + std::to_string(ubi); }
std::string VolName(unsigned ubi, unsigned vol) {
    return "ubi" + std::to_string(ubi) + "_" + std::to_string(vol);
}
// For device 0, volume 1 this is kLiveDir followed by "/ubi0_1". Mounts, Persist and the busy
// checks all meet at this path.
std::string LivePath(unsigned ubi, unsigned vol) {
    return std::string(kLiveDir) + "/" + VolName(ubi, vol);
}
// A file beside the live directory, not inside it, holding the reason why the volume's data could
// not be unpacked. While it exists, MountUbifs refuses the volume and Persist leaves its data
// alone.
std::string BadMarker(unsigned ubi, unsigned vol) { return LivePath(ubi, vol) + ".unmountable"; }

// A device node nobody can open: only its presence and kind matter.
void MakeNode(const std::string& path, unsigned major, unsigned minor) {
    // mknod fails on a path that exists, so a node left from before has to go first. A missing one
    // makes unlink fail, which does not matter.
    unlink(path.c_str());
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0)
        Fail("cannot create " + path + ": " + strerror(errno));
}

// Decodes the whole partition. Erased flash yields an image without volumes but with the
// partition's geometry, so callers can divide by image.leb; foreign content ends in Fail.
UbiImage ReadUbi(const Partition& p) {
    UbiImage image;
    std::string why;
    FlashContent c = DecodeUbi(ReadFlash(p, 0, p.size), image, why);
    if (c == FlashContent::kForeign) Fail(p.device + ": " + why);
    if (c == FlashContent::kErased) {
        image.peb = p.eraseSize;
        image.minIo = p.writeSize;
        image.leb = LebSize(p.eraseSize, p.writeSize);
    }
    return image;
}

uint64_t TotalPebs(const Partition& p) { return p.size / p.eraseSize; }

// Blocks left for new volumes. With 100 eraseblocks and one volume of 5 LEBs: 100 - (4 + 10) - 5 =
// 81.
uint64_t AvailableLebs(const Partition& p, const UbiImage& image) {
    uint64_t total = TotalPebs(p);
    uint64_t reserved = kReservedPebs + kBadBlockReservePebs;
    // Rounded up, since a partly used LEB still occupies a whole block.
    for (const UbiVolume& v : image.volumes)
        reserved += (v.reservedBytes + image.leb - 1) / image.leb;
    // The values are unsigned: without this test a small partition would wrap round to a huge
    // number instead of giving 0.
    return total > reserved ? total - reserved : 0;
}

// Makes one volume visible: sysfs files, the link, the device node, and the live directory filled
// from the volume's data. UbiMkvol also calls it directly for a volume added to a device already
// published.
void PublishVolume(unsigned ubi, const UbiImage& image, const UbiVolume& v) {
    std::string name = VolName(ubi, v.id);
    std::string dir = UbiSys(ubi) + "/" + name;
    MakeDirs(dir);
    uint64_t lebs = (v.reservedBytes + image.leb - 1) / image.leb;
    WriteText(dir + "/name", v.name + "\n", 0444);
    WriteText(dir + "/type", v.type + "\n", 0444);
    WriteText(dir + "/reserved_ebs", std::to_string(lebs) + "\n", 0444);
    // A static volume reports the bytes it really holds, a dynamic one its full reserved size in
    // whole LEBs.
    WriteText(dir + "/data_bytes",
              std::to_string(v.type == "static" ? v.data.size() : lebs * image.leb) + "\n", 0444);
    WriteText(dir + "/usable_eb_size", std::to_string(image.leb) + "\n", 0444);
    WriteText(dir + "/alignment", "1\n", 0444);
    WriteText(dir + "/corrupted", "0\n", 0444);
    WriteText(dir + "/upd_marker", "0\n", 0444);
    std::string link = "/sys/class/ubi/" + name;
    unlink(link.c_str());
    // The target is relative to /sys/class/ubi, where the link itself lies, for example
    // "ubi0/ubi0_1".
    if (symlink(("ubi" + std::to_string(ubi) + "/" + name).c_str(), link.c_str()) != 0)
        Fail("cannot create " + link + ": " + strerror(errno));
    MakeNode("/dev/" + name, kUbiMajorBase + ubi, v.id + 1);

    // what a mount will show
    std::string live = LivePath(ubi, v.id);
    // A marker from an earlier attachment of the same numbers would keep a good volume from being
    // mounted, so it is removed before the data is judged again.
    RemoveTree(BadMarker(ubi, v.id));
    MakeDirs(live);
    // UnpackTree needs an empty directory, and files left here would otherwise be packed into
    // flash by Persist.
    ClearDirectory(live);
    if (v.data.empty()) return;  // never mounted yet: UBIFS formats it at the first mount
    std::string why;
    UbifsHeader h;
    bool ok = ReadUbifsHeader(v.data, h);
    // The LEB size stored in the UBIFS header must equal that of the UBI device, so a file system
    // built for another geometry is not unpacked.
    if (ok && h.leb != image.leb) {
        ok = false;
        why = "UBIFS LEB size " + std::to_string(h.leb) + " does not match the volume's " +
              std::to_string(image.leb);
    }
    if (ok) ok = UnpackTree(v.data, live, why);
    // Unpacking may have stopped halfway. The partial tree is cleared and the marker written, so
    // the attach itself succeeds and only a mount of this volume fails.
    if (!ok) {
        ClearDirectory(live);
        WriteText(BadMarker(ubi, v.id), why + "\n");
    }
}

// Rebuilds the device's sysfs directory from nothing and then publishes each volume. The volumes
// come last because their directories lie below the one that is removed and created here.
void PublishDevice(unsigned ubi, const Partition& p, const UbiImage& image) {
    std::string sys = UbiSys(ubi);
    RemoveTree(sys);
    MakeDirs(sys);
    WriteText(sys + "/mtd_num", std::to_string(p.number) + "\n", 0444);
    WriteText(sys + "/volumes_count", std::to_string(image.volumes.size()) + "\n", 0444);
    WriteText(sys + "/eraseblock_size", std::to_string(image.leb) + "\n", 0444);
    WriteText(sys + "/min_io_size", std::to_string(image.minIo) + "\n", 0444);
    WriteText(sys + "/total_eraseblocks", std::to_string(TotalPebs(p)) + "\n", 0444);
    // This and volumes_count change when a volume is added; UbiMkvol writes both again.
    WriteText(sys + "/avail_eraseblocks", std::to_string(AvailableLebs(p, image)) + "\n", 0444);
    WriteText(sys + "/max_vol_count", "128\n", 0444);
    WriteText(sys + "/bad_peb_count", "0\n", 0444);
    WriteText(sys + "/dev", std::to_string(kUbiMajorBase + ubi) + ":0\n", 0444);
    MakeNode("/dev/ubi" + std::to_string(ubi), kUbiMajorBase + ubi, 0);
    for (const UbiVolume& v : image.volumes) PublishVolume(ubi, image, v);
}

// Undoes PublishDevice without reading the flash: it tries all 128 possible volume IDs, the number
// given in max_vol_count. That way it also works after the UBI image on the partition was
// overwritten. Names that do not exist are passed over, as the results of unlink are ignored.
void UnpublishDevice(unsigned ubi) {
    std::string prefix = "ubi" + std::to_string(ubi) + "_";
    for (unsigned vol = 0; vol < 128; ++vol) {
        std::string name = prefix + std::to_string(vol);
        unlink(("/sys/class/ubi/" + name).c_str());
        unlink(("/dev/" + name).c_str());
        std::string live = LivePath(ubi, vol);
        if (Exists(live)) {
            // rmdir removes only an empty directory. Clearing it destroys the live tree, so
            // whatever must survive has to be through Persist before this.
            ClearDirectory(live);
            rmdir(live.c_str());
        }
        unlink(BadMarker(ubi, vol).c_str());
    }
    RemoveTree(UbiSys(ubi));
    unlink(("/dev/ubi" + std::to_string(ubi)).c_str());
}

// The live trees of the device's volumes, packed back into the partition.
void Persist(const Attachment& a) {
    // The image is decoded afresh from flash, which gives the current volume list, including
    // volumes made by UbiMkvol since the attach.
    Partition p = OpenPartitionNumber(a.mtd);
    UbiImage image;
    std::string why;
    // Erased flash ends up here too, not only foreign content, for example after flash_erase on
    // the attached partition.
    if (DecodeUbi(ReadFlash(p, 0, p.size), image, why) != FlashContent::kUbi) {
        // Raw writes over the attached partition destroyed it, as they would on
        // the device: nothing is left to write the volumes into.
        fprintf(stderr, "%s: warning: mtd%u holds no UBI any more (%s); its volumes are lost\n",
                g_tool.c_str(), a.mtd, why.c_str());
        // Returning instead of failing lets a detach or power-off carry on and remove the device.
        return;
    }
    for (UbiVolume& v : image.volumes) {
        std::string live = LivePath(a.ubi, v.id);
        // A skipped volume keeps the data just decoded, so content that could not be unpacked goes
        // back to flash unchanged instead of being replaced by an empty tree.
        if (!IsDirectory(live) || Exists(BadMarker(a.ubi, v.id))) continue;
        UbifsHeader h;
        // A volume with no UBIFS header yet, such as a new one from UbiMkvol, gets one made from
        // the device geometry, with the volume's reserved LEBs as its maximum count. An existing
        // header is kept.
        if (!ReadUbifsHeader(v.data, h))
            h = {image.leb, image.minIo, (v.reservedBytes + image.leb - 1) / image.leb};
        uint64_t entries = 0;
        Bytes packed = PackTree(live, h, &entries);
        // Checked before anything is written: the only write follows the loop, so one full volume
        // leaves the whole partition as it was.
        if (packed.size() > v.reservedBytes) Fail("volume " + VolName(a.ubi, v.id) + " is full");
        v.data = packed;
    }
    // A single rewrite carries all volumes, since they share one image.
    RewriteFlash(p, EncodeUbi(image));
}

// One line "VOLUME DIR" of kMountFile, for example "ubi0_1 /mnt/data".
struct MountRecord {
    std::string volume;
    std::string dir;
};

std::vector<MountRecord> ReadMounts() {
    std::vector<MountRecord> list;
    std::string text;
    if (!ReadText(kMountFile, text)) return list;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first space only. Volume names such as "ubi0_1" contain none, so a
        // directory name with spaces is read back whole.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) list.push_back({line.substr(0, sp), line.substr(sp + 1)});
    }
    return list;
}

// Compares device and inode numbers. A bind mount shows the inode of its source, so this tells
// whether a directory currently shows a given live tree. A path that cannot be examined counts as
// different.
bool SameInode(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A volume is busy while a mount made in this mount namespace still shows it.
bool VolumeMounted(unsigned ubi, unsigned vol) {
    // A record alone does not make the volume busy. After an unmount the directory shows its own
    // inode again, the comparison fails and the old record has no effect.
    std::string name = VolName(ubi, vol);
    for (const MountRecord& m : ReadMounts()) {
        if (m.volume == name && SameInode(m.dir, LivePath(ubi, vol))) return true;
    }
    return false;
}

// The directory test comes first, so the mount file is read only for volumes that are really
// published.
bool DeviceBusy(unsigned ubi) {
    for (unsigned vol = 0; vol < 128; ++vol)
        if (IsDirectory(LivePath(ubi, vol)) && VolumeMounted(ubi, vol)) return true;
    return false;
}

// Accepts "/dev/ubi" followed by decimal digits only: "/dev/ubi3" gives 3, "/dev/ubi3_0" is
// refused. The prefix is tested first because substr would throw on a node name shorter than the
// prefix.
unsigned UbiNumberOfNode(const std::string& node, const char* what) {
    const std::string prefix = "/dev/ubi";
    uint64_t n = 0;
    if (node.compare(0, prefix.size(), prefix) != 0 ||
        !ParseNumber(node.substr(prefix.size()), n) ||
        node.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        Unsupported(std::string(what) + " \"" + node + "\"");
    return static_cast<unsigned>(n);
}

}  // namespace

// ubiattach -m MTD [-d UBI]
int UbiAttach(const Args& args) {
    Parsed opt = ParseOptions(args, {{"mtdn", 'm', true}, {"devn", 'd', true}});
    // The partition is required; without -d the loop below picks the lowest free UBI number.
    if (!opt.positional.empty() || !opt.Has('m'))
        Unsupported("this form; expected: ubiattach -m MTD_NUM [-d UBI_NUM]");
    unsigned mtd = static_cast<unsigned>(NumberArg(opt.Get('m'), "MTD device number"));
    Partition p = OpenPartitionNumber(mtd);
    std::vector<Attachment> list = ReadAttachments();
    std::string cannot = "cannot attach mtd" + std::to_string(mtd);
    // Two attachments of one partition would each have their own live trees, and the later Persist
    // would overwrite what the earlier one wrote.
    if (FindByMtd(list, mtd)) Fail(cannot + "\n           error 17 (File exists)");
    unsigned ubi = 0;
    if (opt.Has('d')) {
        ubi = static_cast<unsigned>(NumberArg(opt.Get('d'), "UBI device number"));
        // Whether a number is taken is judged by its sysfs directory, which UnpublishDevice
        // removes.
        if (IsDirectory(UbiSys(ubi))) Fail(cannot + "\n           error 17 (File exists)");
    } else {
        while (ubi < kMaxUbiDevices && IsDirectory(UbiSys(ubi))) ++ubi;
        // The loop stops at 32 only when each number from 0 to 31 is in use.
        if (ubi == kMaxUbiDevices)
            Fail(cannot + "\n           error 23 (Too many open files in system)");
    }
    UbiImage image;
    std::string why;
    FlashContent c = DecodeUbi(ReadFlash(p, 0, p.size), image, why);
    // Foreign or damaged content is refused before anything is written or published.
    if (c == FlashContent::kForeign)
        Fail(cannot + "\n           error 22 (Invalid argument)\n" + why);
    // The empty image is written to flash at once. Otherwise a detach would find the partition
    // still erased, and UbiMkvol would be the first to put UBI on it.
    if (c == FlashContent::kErased) {  // an empty flash becomes an empty UBI device
        image.peb = p.eraseSize;
        image.minIo = p.writeSize;
        image.leb = LebSize(p.eraseSize, p.writeSize);
        RewriteFlash(p, EncodeUbi(image));
    }
    // An image built for other block or page sizes may decode without error, so the geometry is
    // compared with the partition before publishing. The image made above for erased flash passes
    // by construction.
    if (image.peb != p.eraseSize || image.minIo != p.writeSize)
        Fail(cannot +
             "\n           error 22 (Invalid argument)\nimage geometry does not match mtd" +
             std::to_string(mtd));
    PublishDevice(ubi, p, image);
    list.push_back({ubi, mtd});
    WriteAttachments(list);
    // The total counts every eraseblock of the partition, the reserved ones included; only the
    // available figure has the reserve and the volumes taken off.
    uint64_t total = TotalPebs(p), avail = AvailableLebs(p, image);
    printf("UBI device number %u, total %llu LEBs (%llu bytes, %s), available %llu LEBs (%llu "
           "bytes, %s), "
           "LEB size %llu bytes (%s)\n",
           ubi, static_cast<unsigned long long>(total),
           static_cast<unsigned long long>(total * image.leb), HumanSize(total * image.leb).c_str(),
           static_cast<unsigned long long>(avail),
           static_cast<unsigned long long>(avail * image.leb), HumanSize(avail * image.leb).c_str(),
           static_cast<unsigned long long>(image.leb), HumanSize(image.leb).c_str());
    return 0;
}

// ubidetach -m MTD | -d UBI
int UbiDetach(const Args& args) {
    Parsed opt = ParseOptions(args, {{"mtdn", 'm', true}, {"devn", 'd', true}});
    // Equal answers mean that both options or neither was given; exactly one must name the device.
    if (!opt.positional.empty() || opt.Has('m') == opt.Has('d'))
        Unsupported("this form; expected: ubidetach -m MTD_NUM | -d UBI_NUM");
    std::vector<Attachment> list = ReadAttachments();
    const Attachment* a = nullptr;
    std::string cannot;
    if (opt.Has('m')) {
        unsigned mtd = static_cast<unsigned>(NumberArg(opt.Get('m'), "MTD device number"));
        cannot = "cannot detach mtd" + std::to_string(mtd);
        a = FindByMtd(list, mtd);
    } else {
        unsigned ubi = static_cast<unsigned>(NumberArg(opt.Get('d'), "UBI device number"));
        cannot = "cannot detach UBI device " + std::to_string(ubi);
        a = FindByUbi(list, ubi);
    }
    if (!a) Fail(cannot + "\n           error 19 (No such device)");
    // A copy, because a points into list and the erase below would leave it pointing at another
    // entry or past the end.
    Attachment found = *a;
    // Must precede Persist and UnpublishDevice: the latter empties the live directories, and a
    // bind mount would lose its files with them.
    if (DeviceBusy(found.ubi)) Fail(cannot + "\n           error 16 (Device or resource busy)");
    // The order matters: Persist reads the live trees that UnpublishDevice deletes. If it fails,
    // for example on a full volume, the device stays published and listed.
    Persist(found);
    UnpublishDevice(found.ubi);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Attachment& x) { return x.ubi == found.ubi; }),
               list.end());
    WriteAttachments(list);
    return 0;
}

// ubiformat DEVICE -y [-f IMAGE]
int UbiFormat(const Args& args) {
    Parsed opt = ParseOptions(args, {{"yes", 'y', false}, {"flash-image", 'f', true}});
    if (opt.positional.size() != 1)
        Unsupported("this form; expected: ubiformat MTD_DEVICE -y [-f IMAGE]");
    // Without -y there would be a question to answer, and no prompt is simulated.
    if (!opt.Has('y')) Unsupported("ubiformat asking for confirmation (give -y)");
    Partition p = OpenPartition(opt.positional[0]);
    std::vector<Attachment> list = ReadAttachments();
    // Formatting below an attachment would let a later Persist pack the old live trees into the
    // volumes of the new image that have the same IDs.
    if (const Attachment* a = FindByMtd(list, p.number))
        Fail("please, first detach mtd" + std::to_string(p.number) + " (" + p.device +
             ") from ubi" + std::to_string(a->ubi));
    printf("ubiformat: mtd%u (%s), size %llu bytes (%s), %llu eraseblocks of %llu bytes (%s), min. "
           "I/O size %llu bytes\n",
           p.number, p.type.c_str(), static_cast<unsigned long long>(p.size),
           HumanSize(p.size).c_str(), static_cast<unsigned long long>(TotalPebs(p)),
           static_cast<unsigned long long>(p.eraseSize), HumanSize(p.eraseSize).c_str(),
           static_cast<unsigned long long>(p.writeSize));
    Bytes content;
    if (opt.Has('f')) {
        const std::string& file = opt.Get('f');
        if (!ReadWholeFile(file, content)) Fail("cannot open \"" + file + "\"");
        // The size 0 is a multiple of everything, so an empty file needs its own test.
        if (content.empty() || content.size() % p.eraseSize != 0)
            Fail("file \"" + file + "\" (size " + std::to_string(content.size()) +
                 " bytes) is not multiple of eraseblock size (" + std::to_string(p.eraseSize) +
                 " bytes)");
        if (content.size() > p.size) Fail("file \"" + file + "\" is larger than the device");
        UbiImage image;
        std::string why;
        // The file must really hold a UBI image; one with nothing but erased bytes is refused as
        // well.
        if (DecodeUbi(content, image, why) != FlashContent::kUbi)
            Fail("file \"" + file + "\": " + why);
        // A wrong geometry is reported here, while the flash still has its old content, instead of
        // at the next attach.
        if (image.peb != p.eraseSize)
            Fail("eraseblock size of \"" + file + "\" does not match mtd" +
                 std::to_string(p.number));
        if (image.minIo != p.writeSize)
            Fail("min. I/O size of \"" + file + "\" does not match mtd" + std::to_string(p.number));
        // Block numbers start at 0: an image of 393216 bytes on 131072-byte blocks has 3 blocks,
        // so the last one is 2.
        printf("flashing eraseblock %llu -- 100 %% complete\n",
               static_cast<unsigned long long>(content.size() / p.eraseSize - 1));
    } else {
        // Without -f the partition gets a valid UBI image that has no volumes, ready for attach
        // and UbiMkvol.
        UbiImage empty;
        empty.peb = p.eraseSize;
        empty.minIo = p.writeSize;
        empty.leb = LebSize(p.eraseSize, p.writeSize);
        content = EncodeUbi(empty);
    }
    // The first change to the flash; each check above ends the command with the old content
    // intact.
    RewriteFlash(p, content);
    printf("formatting eraseblock %llu -- 100 %% complete\n",
           static_cast<unsigned long long>(TotalPebs(p) - 1));
    return 0;
}

// ubimkvol UBI_DEVICE -s SIZE -N NAME
int UbiMkvol(const Args& args) {
    Parsed opt = ParseOptions(args, {{"size", 's', true}, {"name", 'N', true}});
    if (opt.positional.size() != 1 || !opt.Has('s') || !opt.Has('N'))
        Unsupported("this form; expected: ubimkvol UBI_DEVICE -s SIZE -N NAME");
    unsigned ubi = UbiNumberOfNode(opt.positional[0], "UBI device");
    uint64_t bytes = SizeArg(opt.Get('s'), "volume size");
    const std::string& name = opt.Get('N');
    std::vector<Attachment> list = ReadAttachments();
    const Attachment* a = FindByUbi(list, ubi);
    // Both the recorded attachment and the device node must exist.
    if (!a || !Exists(opt.positional[0]))
        Fail("\"" + opt.positional[0] + "\" is not an UBI device node");
    // The name becomes a field in a text line of the image, where a space or newline would break
    // the format.
    if (name.empty() || name.size() > 127 || name.find_first_of(" \n") != std::string::npos)
        Unsupported("volume name \"" + name + "\"");
    // The volume list comes from flash, not from sysfs. Live trees are not packed here: other
    // volumes keep the data they last had in flash, and their live directories are not touched.
    Partition p = OpenPartitionNumber(a->mtd);
    UbiImage image = ReadUbi(p);
    const std::string cannot = "cannot UBI create volume\n           error ";
    for (const UbiVolume& v : image.volumes)
        if (v.name == name) Fail(cannot + "17 (File exists)");
    // Rounded up to whole LEBs: 1000000 bytes with a LEB of 126976 need 8, which reserves 1015808
    // bytes.
    uint64_t lebs = (bytes + image.leb - 1) / image.leb;
    if (bytes == 0) Fail("bad volume size");
    if (lebs > AvailableLebs(p, image)) Fail(cannot + "28 (No space left on device)");
    // The ID starts at 0 and rises to the first free one: with 0, 1 and 3 taken, the new volume
    // gets 2.
    UbiVolume v;
    while (image.Find(v.id)) ++v.id;
    v.name = name;
    v.reservedBytes = lebs * image.leb;
    image.volumes.push_back(v);
    RewriteFlash(p, EncodeUbi(image));
    // The new volume has no data, so its live directory starts out empty and it can be mounted at
    // once.
    PublishVolume(ubi, image, v);
    // PublishVolume covers only the volume's own files, so the two device counters are refreshed
    // here, with the new volume already in image.
    WriteText(UbiSys(ubi) + "/volumes_count", std::to_string(image.volumes.size()) + "\n", 0444);
    WriteText(UbiSys(ubi) + "/avail_eraseblocks", std::to_string(AvailableLebs(p, image)) + "\n",
              0444);
    printf("Volume ID %u, size %llu LEBs (%llu bytes, %s), LEB size %llu bytes (%s), dynamic, name "
           "\"%s\", alignment 1\n",
           v.id, static_cast<unsigned long long>(lebs),
           static_cast<unsigned long long>(v.reservedBytes), HumanSize(v.reservedBytes).c_str(),
           static_cast<unsigned long long>(image.leb), HumanSize(image.leb).c_str(), name.c_str());
    return 0;
}

// mkfs.ubifs -r DIR -m MIN_IO -e LEB -c MAX_LEBS -o OUTPUT
int MkfsUbifs(const Args& args) {
    Parsed opt = ParseOptions(args, {{"root", 'r', true},
                                     {"min-io-size", 'm', true},
                                     {"leb-size", 'e', true},
                                     {"max-leb-cnt", 'c', true},
                                     {"output", 'o', true}});
    if (!opt.positional.empty() || !opt.Has('r') || !opt.Has('m') || !opt.Has('e') ||
        !opt.Has('c') || !opt.Has('o'))
        Unsupported("this form; expected: mkfs.ubifs -r DIR -m MIN_IO -e LEB_SIZE -c MAX_LEB_CNT "
                    "-o OUTPUT");
    UbifsHeader h;
    h.minIo = SizeArg(opt.Get('m'), "min. I/O unit size");
    h.leb = SizeArg(opt.Get('e'), "LEB size");
    h.maxLebCount = NumberArg(opt.Get('c'), "maximum LEB count");
    // A power of two has a single bit set, so n & (n - 1) is 0: 2048 & 2047 = 0, but 6 & 5 = 4.
    // Zero would pass that test and is excluded first.
    if (h.minIo == 0 || (h.minIo & (h.minIo - 1)) != 0)
        Fail("min. I/O unit size should be power of 2");
    if (h.leb == 0 || h.leb % 8 != 0 || h.leb < h.minIo)
        Fail("too small LEB size " + std::to_string(h.leb));
    if (h.maxLebCount < 17) Fail("too low max. count of LEBs, minimum is 17");
    if (!IsDirectory(opt.Get('r'))) Fail("bad root directory '" + opt.Get('r') + "'");
    uint64_t entries = 0;
    Bytes image = PackTree(opt.Get('r'), h, &entries);
    // The tree has to be packed before its need is known, as the estimate uses both the packed
    // size and the number of entries. The output file is written only after the limit is met.
    uint64_t needed = LebsNeeded(image, entries, h.leb);
    if (needed > h.maxLebCount) Fail("max_leb_cnt too low (" + std::to_string(needed) + " needed)");
    WriteWholeFile(opt.Get('o'), image);
    return 0;
}

namespace {

// One "[name]" block of the ubinize configuration. The name serves only for messages; the volume
// is described by the keys.
struct Section {
    std::string name;
    std::map<std::string, std::string> keys;
};

// Reads the configuration into sections in file order. A file without any section is an error, as
// is a line that is neither a comment, a header nor "key=value".
std::vector<Section> ReadIni(const std::string& path) {
    std::string text;
    if (!ReadText(path, text)) Fail("cannot open the input file \"" + path + "\"");
    std::vector<Section> sections;
    std::istringstream in(text);
    std::string line;
    // A string of blanks is handled too: the first erase empties it, and in the second npos + 1
    // wraps to 0, which erases nothing more.
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t\r"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // The line has at least two characters here, because one character cannot be both
        // brackets, so size() - 2 cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            sections.push_back({trim(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        // Split at the first "=", so a value may contain more of them. A key before the first
        // header belongs to no section and is refused.
        size_t eq = line.find('=');
        if (eq == std::string::npos || sections.empty())
            Fail("cannot parse \"" + line + "\" in " + path);
        // When a key is repeated within a section, the last value wins.
        sections.back().keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    if (sections.empty()) Fail("no sections found in \"" + path + "\"");
    return sections;
}

}  // namespace

// ubinize -p PEB -m MIN_IO -s SUB_PAGE -o OUTPUT CONFIG
int Ubinize(const Args& args) {
    Parsed opt = ParseOptions(args, {{"peb-size", 'p', true},
                                     {"min-io-size", 'm', true},
                                     {"sub-page-size", 's', true},
                                     {"output", 'o', true}});
    if (opt.positional.size() != 1 || !opt.Has('p') || !opt.Has('m') || !opt.Has('o'))
        Unsupported(
            "this form; expected: ubinize -p PEB_SIZE -m MIN_IO [-s SUB_PAGE] -o OUTPUT CONFIG");
    UbiImage image;
    image.peb = SizeArg(opt.Get('p'), "physical eraseblock size");
    image.minIo = SizeArg(opt.Get('m'), "min. I/O unit size");
    uint64_t subPage = opt.Has('s') ? SizeArg(opt.Get('s'), "sub-page size") : image.minIo;
    if (image.minIo == 0 || (image.minIo & (image.minIo - 1)) != 0)
        Fail("min. I/O size is not power of 2");
    if (subPage == 0 || subPage > image.minIo || (subPage & (subPage - 1)) != 0)
        Fail("bad sub-page size");
    // A smaller sub-page would change the LEB size, and LebSize covers only a flash without
    // sub-page writes.
    if (subPage != image.minIo) Unsupported("sub-page writes");
    // Besides being whole pages, a block must have at least four: with 2048-byte pages the
    // smallest accepted is 8192.
    if (image.peb == 0 || image.peb % image.minIo != 0 || image.peb < 4 * image.minIo)
        Fail("bad physical eraseblock size");
    image.leb = LebSize(image.peb, image.minIo);
    static const char* const kKnownKeys[] = {"mode",     "image",    "vol_id",    "vol_size",
                                             "vol_type", "vol_name", "vol_flags", "vol_alignment"};
    for (const Section& s : ReadIni(opt.positional[0])) {
        // Unknown keys stop the run, so a misspelt one cannot be dropped silently and yield an
        // image with default values.
        for (const auto& kv : s.keys)
            if (std::find_if(std::begin(kKnownKeys), std::end(kKnownKeys),
                             [&](const char* k) { return kv.first == k; }) == std::end(kKnownKeys))
                Unsupported("key \"" + kv.first + "\" in section \"" + s.name + "\"");
        // Returns null for an absent key, so a test for presence has to come before each use of
        // the value.
        auto get = [&](const char* key) -> const std::string* {
            auto it = s.keys.find(key);
            return it == s.keys.end() ? nullptr : &it->second;
        };
        if (!get("mode") || *get("mode") != "ubi")
            Fail("\"mode=ubi\" not found in section \"" + s.name + "\"");
        if (!get("vol_id") || !get("vol_name"))
            Fail("\"vol_id\" or \"vol_name\" missing in section \"" + s.name + "\"");
        if (get("vol_alignment") && *get("vol_alignment") != "1") Unsupported("volume alignment");
        if (get("vol_flags") && *get("vol_flags") != "autoresize")
            Fail("unknown flags \"" + *get("vol_flags") + "\"");
        UbiVolume v;
        v.id = static_cast<unsigned>(NumberArg(*get("vol_id"), "volume ID"));
        v.name = *get("vol_name");
        v.type = get("vol_type") ? *get("vol_type") : "dynamic";
        if (v.type != "dynamic" && v.type != "static")
            Fail("invalid volume type \"" + v.type + "\"");
        // IDs and names must both be unique: image.Find looks volumes up by ID, and UbiMkvol
        // likewise refuses a second volume of the same name.
        if (image.Find(v.id)) Fail("volume ID " + std::to_string(v.id) + " is used twice");
        for (const UbiVolume& o : image.volumes)
            if (o.name == v.name) Fail("volume name \"" + v.name + "\" is used twice");
        // The image is optional; without it the volume starts empty and vol_size becomes
        // necessary, since the size below would be 0.
        if (const std::string* img = get("image")) {
            if (!ReadWholeFile(*img, v.data)) Fail("cannot open \"" + *img + "\"");
        }
        uint64_t size = get("vol_size") ? SizeArg(*get("vol_size"), "volume size") : v.data.size();
        if (size == 0) Fail("volume size was not specified in section \"" + s.name + "\"");
        // Reaching this means the data is not empty, so the "image" key exists and can be
        // dereferenced for the message.
        if (v.data.size() > size)
            Fail("size of the image file \"" + *get("image") + "\" is " +
                 std::to_string(v.data.size()) + ", which is larger than volume size " +
                 std::to_string(size));
        // Reserved in whole LEBs: 300000 bytes with a LEB of 126976 become 3 * 126976 = 380928.
        v.reservedBytes = (size + image.leb - 1) / image.leb * image.leb;
        image.volumes.push_back(v);
    }
    // Sections may come in any order; the volumes are written by rising ID, so their order in the
    // file does not affect the image.
    std::sort(image.volumes.begin(), image.volumes.end(),
              [](const UbiVolume& a, const UbiVolume& b) { return a.id < b.id; });
    WriteWholeFile(opt.Get('o'), EncodeUbi(image));
    return 0;
}

// mount.ubifs /dev/ubiN_V DIR [-n] [-o OPTIONS], as mount(8) calls its helper
int MountUbifs(const Args& args) {
    // Neither option has a long form here. -n is accepted and then ignored; -o is checked below.
    Parsed opt = ParseOptions(args, {{nullptr, 'n', false}, {nullptr, 'o', true}});
    if (opt.positional.size() != 2)
        Unsupported("this form; expected: mount -t ubifs /dev/ubiN_V DIR");
    if (opt.Has('o')) {
        // Options are split at commas and each must be known: "rw,silent" passes, "rw,sync" is
        // refused because of "sync".
        std::stringstream in(opt.Get('o'));
        std::string o;
        while (std::getline(in, o, ','))
            if (o != "rw" && o != "defaults" && o != "silent")
                Unsupported("mount option \"" + o + "\"");
    }
    const std::string& source = opt.positional[0];
    std::string dir = opt.positional[1];
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // "/dev/ubi0_1" is split at the underscore into the device node "/dev/ubi0" and the volume
    // number 1.
    size_t us = source.find('_');
    uint64_t vol = 0;
    if (us == std::string::npos || !ParseNumber(source.substr(us + 1), vol))
        Unsupported("UBIFS source \"" + source + "\"");
    unsigned ubi = UbiNumberOfNode(source.substr(0, us), "UBIFS source");
    std::string live = LivePath(ubi, static_cast<unsigned>(vol));
    // The device must be attached, and both the volume's node and its live directory must be
    // there. The temporary list is fine here, because the pointer is only tested for null.
    if (!FindByUbi(ReadAttachments(), ubi) || !Exists(source) || !IsDirectory(live))
        Fail("mounting " + source + " on " + dir + " failed: No such device");
    if (!IsDirectory(dir))
        Fail("mounting " + source + " on " + dir + " failed: No such file or directory");
    std::string why;
    // If the marker can be read, the volume failed to unpack at attach, and its text gives the
    // reason.
    if (ReadText(BadMarker(ubi, static_cast<unsigned>(vol)), why))
        Fail("mounting " + source + " on " + dir + " failed: Invalid argument\n" + why);
    // The second test catches a directory that shows this live tree already, even when no record
    // in the mount file says so.
    if (VolumeMounted(ubi, static_cast<unsigned>(vol)) || SameInode(dir, live))
        Fail("mounting " + source + " on " + dir + " failed: Device or resource busy");
    // A bind mount makes writes below dir land directly in the live directory, from which Persist
    // later packs them. The mount file is updated only after this succeeds.
    if (mount(live.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        Fail("mounting " + source + " on " + dir + " failed: " + strerror(errno));
    // An older record for the same directory is dropped before the new one is added, so each
    // directory appears once, with the volume mounted there last.
    std::vector<MountRecord> mounts = ReadMounts();
    std::string out;
    for (const MountRecord& m : mounts)
        if (m.dir != dir) out += m.volume + " " + m.dir + "\n";
    out += VolName(ubi, static_cast<unsigned>(vol)) + " " + dir + "\n";
    WriteText(kMountFile, out);
    return 0;
}

// flashsim sync | power-off | power-cut: for the sandbox, never run by the
// upgrader. sync writes the live volumes into flash; power-off also forgets
// every attachment, as a reboot does; power-cut forgets them without writing
// anything back, as the first boot after a power failure finds the flash.
int SandboxCommand(const Args& args) {
    if (args.size() != 1 || (args[0] != "sync" && args[0] != "power-off" && args[0] != "power-cut"))
        Unsupported("this form; expected: flashsim sync | power-off | power-cut");
    std::vector<Attachment> list = ReadAttachments();
    // Packing comes before the unpublishing below, which deletes the live trees. For power-cut it
    // is left out, so changes made since the last write-back are lost.
    if (args[0] != "power-cut")
        for (const Attachment& a : list) Persist(a);
    // sync ends here with devices still attached and mounts in place. The other two do not ask
    // whether a volume is mounted, unlike UbiDetach.
    if (args[0] != "sync") {
        for (const Attachment& a : list) UnpublishDevice(a.ubi);
        // Both state files are reset together, so the next command sees no attachments and no
        // mounts.
        WriteAttachments({});
        unlink(kMountFile);
    }
    return 0;
}

}  // namespace flashsim
