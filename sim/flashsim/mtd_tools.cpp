// flash_erase, nandwrite, nanddump and mtd_debug over the image files.
#include <algorithm>
#include <cstdio>

#include "flashsim.h"
#include "options.h"

namespace flashsim {

extern std::vector<Fault> g_faults;

namespace {

void RequirePositional(const Parsed& p, size_t n, const char* usage) {
    if (p.positional.size() != n) Unsupported(std::string("this form; expected: ") + usage);
}

// An injected erase failure: the erase stops after `arg` bytes, the rest
// of the range keeps its old content.
void EraseWithFaults(const Partition& p, uint64_t offset, uint64_t length, const char* failText) {
    if (const Fault* f = FindFault(g_faults, "erase-fail")) {
        uint64_t done = f->hasArg ? std::min(f->arg, length) : 0;
        done -= done % p.eraseSize;
        if (done) EraseFlash(p, offset, done);
        Fail(failText);
    }
    EraseFlash(p, offset, length);
}

// Injected write corruption: flip bit 0 of the byte at `arg` of what is
// written; a short write programs all but the last `arg` bytes and still
// reports success (the rest of the range stays as it was, erased after an erase).
Bytes WithWriteFaults(Bytes data) {
    for (const Fault& f : g_faults) {
        if (f.action == "flip" && f.arg < data.size()) data[f.arg] ^= 0x01;
        if (f.action == "short") data.resize(data.size() > f.arg ? data.size() - f.arg : 0);
    }
    return data;
}

}  // namespace

// flash_erase DEVICE START BLOCKS (BLOCKS 0: up to the end). As the real
// tool, it erases the block that holds START, aligned or not, and gives up at
// the first block past the end after erasing those before it.
int FlashErase(const Args& args) {
    Parsed opt = ParseOptions(args, {{"quiet", 'q', false}});
    RequirePositional(opt, 3, "flash_erase [-q] MTD_DEVICE START_OFFSET BLOCK_COUNT");
    Partition p = OpenPartition(opt.positional[0]);
    uint64_t start = NumberArg(opt.positional[1], "start offset");
    uint64_t blocks = NumberArg(opt.positional[2], "block count");
    uint64_t first = start / p.eraseSize;
    uint64_t total = p.size / p.eraseSize;
    if (blocks == 0) blocks = total > first ? total - first : 0;
    // An injected erase failure, as a worn-out block gives it: the tool reports
    // the block and goes on, and still exits with 0.
    const Fault* fault = FindFault(g_faults, "erase-fail");
    uint64_t budget = fault && fault->hasArg ? fault->arg : 0;
    for (uint64_t b = first; b < first + blocks; ++b) {
        if (b >= total)
            Fail("bad eraseblock number " + std::to_string(b) + ", mtd" + std::to_string(p.number) +
                 " has " + std::to_string(total) + " eraseblocks\n" + p.device +
                 ": MTD get bad block failed");
        if (fault && budget < p.eraseSize) {
            fflush(stdout);
            fprintf(stderr,
                    "flash_erase: error!: %s: MTD Erase failure\n             error 5 "
                    "(Input/output error)\n",
                    p.device.c_str());
            continue;
        }
        if (fault) budget -= p.eraseSize;
        EraseFlash(p, b * p.eraseSize, p.eraseSize);
        if (!opt.Has('q'))
            printf("Erasing %llu Kibyte @ %llx -- %2u %% complete \r",
                   static_cast<unsigned long long>(p.eraseSize / 1024),
                   static_cast<unsigned long long>(b * p.eraseSize),
                   static_cast<unsigned>((b - first + 1) * 100 / blocks));
    }
    if (!opt.Has('q')) printf("\n");
    return 0;
}

// nandwrite -p -m -s OFFSET DEVICE FILE
int NandWrite(const Args& args) {
    Parsed opt = ParseOptions(args,
                              {{"pad", 'p', false}, {"markbad", 'm', false}, {"start", 's', true}});
    RequirePositional(opt, 2, "nandwrite [-p] [-m] [-s START] MTD_DEVICE INPUTFILE");
    Partition p = OpenPartition(opt.positional[0]);
    if (!p.IsNand()) Fail(p.device + ": not a NAND device");
    uint64_t start = opt.Has('s') ? NumberArg(opt.Get('s'), "start address") : 0;
    if (start % p.writeSize != 0)
        Fail("The start address is not page-aligned !\nThe pagesize of this NAND Flash is " +
             Hex(p.writeSize) + ".");
    Bytes data;
    if (!ReadWholeFile(opt.positional[1], data))
        Fail(opt.positional[1] + ": No such file or directory");
    if (data.size() % p.writeSize != 0) {
        if (!opt.Has('p')) Fail("Input file is not page-aligned. Use the padding option.");
        data.resize(data.size() + p.writeSize - data.size() % p.writeSize, 0xFF);
    }
    if (start > p.size || data.size() > p.size - start)
        Fail("Image " + std::to_string(data.size()) + " bytes, NAND page " +
             std::to_string(p.writeSize) + " bytes, device size " + std::to_string(p.size) +
             " bytes\nInput file does not fit into device");
    for (uint64_t block = start - start % p.eraseSize; block < start + data.size();
         block += p.eraseSize)
        printf("Writing data to block %llu at offset %s\n",
               static_cast<unsigned long long>(block / p.eraseSize), Hex(block).c_str());
    ProgramFlash(p, start, WithWriteFaults(data));
    return 0;
}

// nanddump -f FILE --omitoob -l LENGTH -s OFFSET DEVICE
int NandDump(const Args& args) {
    Parsed opt = ParseOptions(args, {{"file", 'f', true},
                                     {"omitoob", 'o', false},
                                     {"length", 'l', true},
                                     {"startaddress", 's', true}});
    RequirePositional(opt, 1, "nanddump [-f FILE] --omitoob [-l LENGTH] [-s START] MTD_DEVICE");
    if (!opt.Has('o')) Unsupported("nanddump with the OOB area (give --omitoob)");
    Partition p = OpenPartition(opt.positional[0]);
    uint64_t start = opt.Has('s') ? NumberArg(opt.Get('s'), "start address") : 0;
    uint64_t length = opt.Has('l') ? NumberArg(opt.Get('l'), "length") : 0;
    if (start % p.writeSize != 0)
        Fail("the start address (-s parameter) is not page-aligned!\nThe pagesize of this NAND "
             "Flash is " +
             Hex(p.writeSize) + ".");
    // exactly the bytes asked for, cut at the end of the device
    uint64_t end = length ? start + length : p.size;
    if (end > p.size) end = p.size;
    if (start > end) start = end;
    fprintf(stderr, "Block size %llu, page size %llu, OOB size 64\n",
            static_cast<unsigned long long>(p.eraseSize),
            static_cast<unsigned long long>(p.writeSize));
    fprintf(stderr, "Dumping data starting at %s and ending at %s...\n", Hex(start, 8).c_str(),
            Hex(end, 8).c_str());
    Bytes data = ReadFlash(p, start, end - start);
    ApplyReadFaults(g_faults, data);
    if (opt.Has('f')) {
        WriteWholeFile(opt.Get('f'), data);
    } else if (fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
        Fail("cannot write the dump");
    }
    return 0;
}

// mtd_debug erase DEVICE OFFSET LENGTH
// mtd_debug write DEVICE OFFSET LENGTH FILE
// mtd_debug read DEVICE OFFSET LENGTH FILE
int MtdDebug(const Args& args) {
    if (args.empty()) Unsupported("mtd_debug without a command");
    const std::string& cmd = args[0];
    Args rest(args.begin() + 1, args.end());
    Parsed opt = ParseOptions(rest, {});
    size_t want = cmd == "erase" ? 3 : 4;
    if ((cmd != "erase" && cmd != "write" && cmd != "read") || opt.positional.size() != want)
        Unsupported("\"mtd_debug " + cmd +
                    "\" in this form; expected erase|read|write DEVICE OFFSET LENGTH [FILE]");
    Partition p;
    try {
        p = OpenPartition(opt.positional[0]);
    } catch (const Failure& f) {
        Fail("open()\n" + f.message, 255);
    }
    uint64_t offset = NumberArg(opt.positional[1], "offset");
    uint64_t length = NumberArg(opt.positional[2], "length");
    // The MTD character device cuts reads and writes at its end.
    uint64_t inside = offset >= p.size ? 0 : std::min(length, p.size - offset);

    if (cmd == "erase") {
        if (offset > p.size || length > p.size - offset || offset % p.eraseSize != 0 ||
            length % p.eraseSize != 0)
            Fail("MEMERASE: Invalid argument");
        EraseWithFaults(p, offset, length, "MEMERASE: Input/output error");
        printf("Erased %llu bytes from address %s in flash\n",
               static_cast<unsigned long long>(length), Hex(offset, 8).c_str());
        return 0;
    }
    const std::string& file = opt.positional[3];
    if (cmd == "read") {
        Bytes data = ReadFlash(p, std::min(offset, p.size), inside);
        ApplyReadFaults(g_faults, data);
        WriteWholeFile(file, data);
        if (inside < length)
            Fail("flash_to_file: short read, requested " + Hex(length) + ", read " + Hex(inside) +
                 "\nCouldn't copy entire buffer to " + file + ". (" + std::to_string(inside) + "/" +
                 std::to_string(length) + " bytes copied)");
        printf("Copied %llu bytes from address %s in flash to %s\n",
               static_cast<unsigned long long>(length), Hex(offset, 8).c_str(), file.c_str());
        return 0;
    }
    Bytes data;
    if (!ReadWholeFile(file, data)) Fail("fopen(): No such file or directory");
    if (length == 0 || data.size() < length)
        Fail("file_to_flash: fread, size " + Hex(length) + "\nfread(): Success");
    data.resize(inside);
    if (p.IsNand() && (offset % p.writeSize != 0 || inside % p.writeSize != 0))
        Fail("write(): Invalid argument");
    ProgramFlash(p, offset, WithWriteFaults(data));
    printf("Copied %llu bytes from %s to address %s in flash\n",
           static_cast<unsigned long long>(length), file.c_str(), Hex(offset, 8).c_str());
    return 0;
}

}  // namespace flashsim
