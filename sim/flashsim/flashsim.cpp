/*
 * Runs one simulated flash tool per process and supplies the file, number and flash helpers
 * beneath it. Main picks the tool from the name in argv[0], counts the call, loads the matching
 * faults into g_faults, runs the tool and logs its status. Errors travel as a thrown Failure,
 * which Main turns into a message and an exit status. A partition is a regular file whose missing
 * tail counts as erased, a convention that reading, programming, erasing and rewriting must all
 * keep. Counts, fault rules and the log are text files, so they last from one run to the next.
 */
#include "flashsim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace flashsim {

std::string g_tool = "flashsim";
// Exit status for an ordinary failure. Main replaces it with the entry from kTools once the tool
// is known, before anything in that tool can fail.
int g_failStatus = 1;
// Faults that apply to this call, filled by Main before the tool runs; it stays empty for the
// sandbox command.
std::vector<Fault> g_faults;

// Status 1, the default, is a placeholder for "failed in the usual way": Main swaps it for
// g_failStatus. Other values reach the exit status unchanged.
void Fail(const std::string& message, int status) { throw Failure{message, status}; }

// Status 2 passes through Main unchanged, which keeps an unsupported command form distinct from
// the 1 or 255 listed in kTools.
void Unsupported(const std::string& what) {
    throw Failure{
        "flashsim does not simulate " + what + " (only the command forms the upgrader uses)", 2};
}

// -- files --------------------------------------------------------------

namespace {

// Owns one descriptor, so the exceptions thrown by Fail cannot leak it. A negative value from a
// failed open is accepted and not closed; callers test get() for it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// write may take only part of the buffer, so the loop advances by what was accepted until nothing
// is left. An interrupted call is repeated, and a result of 0 counts as an error because retrying
// it could loop forever. Empty data writes nothing and succeeds.
void WriteAll(int fd, const uint8_t* data, size_t len, const std::string& path) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot write " + path + ": " + strerror(errno));
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

// Returns false instead of throwing, since for some callers a missing file is normal. The content
// is gathered in a local buffer and swapped in at the end, so out keeps its old value if opening
// or reading fails.
bool ReadWholeFile(const std::string& path, Bytes& out) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    Bytes data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    out.swap(data);
    return true;
}

bool ReadText(const std::string& path, std::string& out) {
    Bytes b;
    if (!ReadWholeFile(path, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
}

// Replaces the old content in place. The mode counts only when the file is created, and the umask
// still trims it, so a caller that needs exact permissions has to call chmod afterwards, as
// UnpackTree does.
void WriteWholeFile(const std::string& path, const Bytes& data, unsigned mode) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) Fail("cannot create " + path + ": " + strerror(errno));
    WriteAll(fd.get(), data.data(), data.size(), path);
}

void WriteText(const std::string& path, const std::string& text, unsigned mode) {
    WriteWholeFile(path, Bytes(text.begin(), text.end()), mode);
}

void AppendText(const std::string& path, const std::string& text) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) Fail("cannot open " + path + ": " + strerror(errno));
    WriteAll(fd.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), path);
}

// Follows symbolic links, unlike Exists: a link to a directory is a directory here.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so a dangling symbolic link still exists.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Creates each level in turn and accepts those already present. The path is rebuilt from the root
// and empty parts are skipped, so "/a//b" creates "/a" and then "/a/b".
void MakeDirs(const std::string& path, unsigned mode) {
    std::string sofar;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty()) continue;
        sofar += "/" + part;
        if (mkdir(sofar.c_str(), mode) != 0 && errno != EEXIST)
            Fail("cannot create " + sofar + ": " + strerror(errno));
    }
}

// Empties a directory but keeps it; one that cannot be opened is left alone without an error.
// Works with RemoveTree in mutual recursion.
void ClearDirectory(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    // Names are collected and the directory closed before anything is deleted, because removing
    // entries during readdir makes the listing unreliable and an open handle per level would add
    // up in deep trees.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) RemoveTree(path + "/" + n);
}

void RemoveTree(const std::string& path) {
    struct stat st;
    // lstat keeps a link to a directory from being followed: the link is unlinked and its target
    // stays. A path that is already gone counts as removed.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ClearDirectory(path);
        // EBUSY is what rmdir gives for a mount point. Such a directory is emptied and left
        // standing.
        if (rmdir(path.c_str()) != 0 && errno != EBUSY)
            Fail("cannot remove " + path + ": " + strerror(errno));
    } else if (unlink(path.c_str()) != 0) {
        Fail("cannot remove " + path + ": " + strerror(errno));
    }
}

// -- numbers ------------------------------------------------------------

bool ParseNumber(const std::string& text, uint64_t& value) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit
    // value, so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // errno catches values over 64 bits and the end check catches trailing text such as "12x". The
    // caller's value changes only on success.
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

uint64_t NumberArg(const std::string& text, const char* what) {
    uint64_t v = 0;
    if (!ParseNumber(text, v)) Fail(std::string("bad ") + what + ": \"" + text + "\"");
    return v;
}

// The suffix is cut off and the rest parsed as a plain number: "128KiB" gives 128 * 1024 = 131072.
// The size test demands at least one character before the suffix, and text without a suffix is
// taken as bytes.
uint64_t SizeArg(const std::string& text, const char* what) {
    static const std::pair<const char*, uint64_t> kSuffixes[] = {{"KiB", 1024ull},
                                                                 {"MiB", 1024ull * 1024},
                                                                 {"GiB", 1024ull * 1024 * 1024}};
    for (const auto& s : kSuffixes) {
        size_t n = strlen(s.first);
        if (text.size() > n && text.compare(text.size() - n, n, s.first) == 0) {
            return NumberArg(text.substr(0, text.size() - n), what) * s.second;
        }
    }
    return NumberArg(text, what);
}

// KiB is the smallest unit, so 512 bytes print as "0.5 KiB"; 1572864 bytes print as "1.5 MiB".
std::string HumanSize(uint64_t bytes) {
    char buf[64];
    if (bytes >= 1024ull * 1024 * 1024)
        snprintf(buf, sizeof buf, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    else if (bytes >= 1024ull * 1024)
        snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    else snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    return buf;
}

// The width counts digits after the 0x and pads with zeros: 31 with width 8 gives 0x0000001f, with
// width 0 it gives 0x1f.
std::string Hex(uint64_t value, int width) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(value));
    return buf;
}

// Standard reflected CRC-32, as zlib computes it, taking one byte per step through a table built
// on first use. Empty input gives 0. EncodeUbi stores this value and DecodeUbi compares it, so a
// change here makes existing images unreadable.
uint32_t Crc32(const uint8_t* data, size_t len) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// -- partitions ---------------------------------------------------------

namespace {

// Drops the newline that ends sysfs values, which ParseNumber would otherwise reject as trailing
// text. A file without a newline is returned whole.
std::string FirstLine(const std::string& path) {
    std::string text;
    if (!ReadText(path, text)) Fail("cannot read " + path);
    return text.substr(0, text.find('\n'));
}

uint64_t SysNumber(const std::string& path) {
    std::string line = FirstLine(path);
    uint64_t v = 0;
    if (!ParseNumber(line, v)) Fail("bad value \"" + line + "\" in " + path);
    return v;
}

}  // namespace

Partition OpenPartitionNumber(unsigned number) {
    Partition p;
    p.number = number;
    p.device = "/dev/mtd" + std::to_string(number);
    std::string sys = "/sys/class/mtd/mtd" + std::to_string(number);
    struct stat st;
    // The device must be a regular file with a sysfs directory beside it. A real character device
    // is turned away with the same message as a missing one.
    if (stat(p.device.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !IsDirectory(sys))
        Fail(p.device + ": No such file or directory");
    p.name = FirstLine(sys + "/name");
    p.type = FirstLine(sys + "/type");
    p.size = SysNumber(sys + "/size");
    p.eraseSize = SysNumber(sys + "/erasesize");
    p.writeSize = SysNumber(sys + "/writesize");
    if (p.type != "nand" && p.type != "nor")
        Fail(sys + ": flash type \"" + p.type + "\" is not simulated");
    // Zero sizes are tested first because the remainders divide by them. What passes has a whole
    // number of erase blocks, each a whole number of write units.
    if (p.eraseSize == 0 || p.writeSize == 0 || p.size % p.eraseSize != 0 ||
        p.eraseSize % p.writeSize != 0)
        Fail(sys + ": inconsistent geometry");
    return p;
}

Partition OpenPartition(const std::string& device) {
    const std::string prefix = "/dev/mtd";
    uint64_t n = 0;
    // The digit check is stricter than ParseNumber, which would also take hex: "/dev/mtd0x1" is
    // refused, as are names such as "/dev/mtd1ro".
    if (device.compare(0, prefix.size(), prefix) != 0 ||
        !ParseNumber(device.substr(prefix.size()), n) ||
        device.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        Fail(device + ": not an MTD character device");
    return OpenPartitionNumber(static_cast<unsigned>(n));
}

Bytes ReadFlash(const Partition& p, uint64_t offset, uint64_t length) {
    // The length is compared with the space left, not added to the offset, so a huge length cannot
    // wrap around and pass. ProgramFlash and EraseFlash test their ranges the same way.
    if (offset > p.size || length > p.size - offset) Fail("read beyond the end of " + p.device);
    Bytes out(length, 0xFF);
    Fd fd(open(p.device.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) Fail("cannot open " + p.device + ": " + strerror(errno));
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd.get(), out.data() + done, length - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot read " + p.device + ": " + strerror(errno));
        if (n == 0) break;  // past the end of the image: erased
        done += static_cast<size_t>(n);
    }
    if (done < length) std::fill(out.begin() + static_cast<long>(done), out.end(), 0xFF);
    return out;
}

// Reads the current cells, ANDs the new data in and writes the result back. Programming 0x3C over
// 0xF0 leaves 0x30, while over erased 0xFF it leaves 0x3C, so data comes out as given only where
// the flash was erased before.
void ProgramFlash(const Partition& p, uint64_t offset, const Bytes& data) {
    if (offset > p.size || data.size() > p.size - offset)
        Fail("write beyond the end of " + p.device);
    Bytes cells = ReadFlash(p, offset, data.size());
    for (size_t i = 0; i < data.size(); ++i) cells[i] &= data[i];
    Fd fd(open(p.device.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) Fail("cannot open " + p.device + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) Fail("cannot stat " + p.device);
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize < offset) {  // the gap up to the write is erased flash
        // Writing past the end of a file leaves a hole that reads as zeros, which would look like
        // fully programmed flash. With a 4096-byte image and a write at 8192, the 4096 bytes
        // between are filled with 0xFF first.
        Bytes gap(offset - fileSize, 0xFF);
        if (pwrite(fd.get(), gap.data(), gap.size(), static_cast<off_t>(fileSize)) !=
            static_cast<ssize_t>(gap.size()))
            Fail("cannot write " + p.device + ": " + strerror(errno));
    }
    if (pwrite(fd.get(), cells.data(), cells.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(cells.size()))
        Fail("cannot write " + p.device + ": " + strerror(errno));
}

// Returns a range to 0xFF, shortening the image file where it can. The range is used as given,
// without rounding to erase blocks.
void EraseFlash(const Partition& p, uint64_t offset, uint64_t length) {
    if (offset > p.size || length > p.size - offset) Fail("erase beyond the end of " + p.device);
    Fd fd(open(p.device.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) Fail("cannot open " + p.device + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) Fail("cannot stat " + p.device);
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (offset >= fileSize) return;  // already erased
    // When the range reaches the end of the file, cutting the file at offset erases it: a
    // 0x40000-byte image erased from 0x20000 for 0x20000 bytes shrinks to 0x20000. Only a range
    // with data behind it needs real 0xFF bytes.
    if (offset + length >= fileSize) {
        if (ftruncate(fd.get(), static_cast<off_t>(offset)) != 0)
            Fail("cannot erase " + p.device + ": " + strerror(errno));
        return;
    }
    Bytes ff(length, 0xFF);
    if (pwrite(fd.get(), ff.data(), ff.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(ff.size()))
        Fail("cannot erase " + p.device + ": " + strerror(errno));
}

// Makes data the whole content of the partition. It replaces the file instead of ANDing into it,
// so no erase is needed before, and whatever lay beyond data reads as erased afterwards.
void RewriteFlash(const Partition& p, const Bytes& data) {
    if (data.size() > p.size) Fail("image larger than " + p.device);
    size_t used = data.size();
    while (used > 0 && data[used - 1] == 0xFF) --used;  // erased tail stays implicit
    Bytes wanted(data.begin(), data.begin() + static_cast<long>(used));
    // Flash that already holds these bytes is not written again (a detach of
    // a volume nothing was written to leaves the partition untouched).
    Bytes held;
    if (ReadWholeFile(p.device, held) && held == wanted) return;
    WriteWholeFile(p.device, wanted);
}

// -- fault injection ----------------------------------------------------

namespace {

std::map<std::string, uint64_t> ReadCounts() {
    std::map<std::string, uint64_t> counts;
    std::string text;
    // No count file yet means no calls so far, so counting starts from an empty map.
    if (!ReadText(kCountFile, text)) return counts;
    std::istringstream in(text);
    std::string key;
    uint64_t n;
    while (in >> key >> n) counts[key] = n;
    return counts;
}

// Call numbers start at 1. "*" matches every call, "3" only the third, "2-4" the second to fourth
// and "3-" the third and all later ones. A range that does not parse matches nothing.
bool CallMatches(const std::string& range, uint64_t call) {
    if (range == "*") return true;
    size_t dash = range.find('-');
    uint64_t lo = 0, hi = 0;
    if (dash == std::string::npos) {
        if (!ParseNumber(range, lo)) return false;
        return call == lo;
    }
    if (!ParseNumber(range.substr(0, dash), lo)) return false;
    std::string top = range.substr(dash + 1);
    if (top.empty()) return call >= lo;
    if (!ParseNumber(top, hi)) return false;
    return call >= lo && call <= hi;
}

}  // namespace

// Each rule line reads "key range action [argument]", with blank lines and lines starting with #
// skipped. Every matching line adds a fault, in file order, so one call can carry several.
std::vector<Fault> FaultsForCall(const std::vector<std::string>& keys) {
    std::map<std::string, uint64_t> counts = ReadCounts();
    for (const std::string& k : keys) ++counts[k];
    std::string out;
    for (const auto& kv : counts) out += kv.first + " " + std::to_string(kv.second) + "\n";
    // Saved before the rules are read, so the call counts even when a bad rule line makes it fail.
    // The whole map is written back, which keeps the counts of other tools.
    WriteText(kCountFile, out);

    std::vector<Fault> faults;
    std::string text;
    if (!ReadText(kFaultFile, text)) return faults;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, range, action, arg;
        if (!(words >> key >> range >> action))
            Fail("bad line in " + std::string(kFaultFile) + ": " + line);
        // Checked before the key is compared, so a misspelt action stops every counted tool and is
        // not skipped as somebody else's rule.
        static const char* const kActions[] = {"fail", "erase-fail", "short", "flip"};
        bool known = false;
        for (const char* a : kActions) known = known || action == a;
        if (!known) Fail("unknown fault action \"" + action + "\" in " + kFaultFile);
        // The range is held against the count of the rule's own key: "mtd_debug:write 2" hits the
        // second write even if that is the fifth mtd_debug call.
        auto it = counts.find(key);
        bool ours = false;
        for (const std::string& k : keys) ours = ours || k == key;
        if (!ours || it == counts.end() || !CallMatches(range, it->second)) continue;
        Fault f;
        f.action = action;
        if (words >> arg) {
            f.arg = NumberArg(arg, "fault argument");
            // Tells "fail 0" from a bare "fail": Main exits with 0 for the first and with the
            // tool's usual failure status for the second.
            f.hasArg = true;
        }
        faults.push_back(f);
    }
    return faults;
}

// The first match in file order wins. The pointer leads into faults, so it is valid only while
// that vector is unchanged.
const Fault* FindFault(const std::vector<Fault>& faults, const std::string& action) {
    for (const Fault& f : faults)
        if (f.action == action) return &f;
    return nullptr;
}

// Faults apply in order, each to the result of the one before. "flip 5" inverts the lowest bit of
// byte 5 and does nothing if the data is shorter; "short 16" turns 2048 bytes into 2032, and a cut
// larger than the data leaves it empty.
void ApplyReadFaults(const std::vector<Fault>& faults, Bytes& data) {
    for (const Fault& f : faults) {
        if (f.action == "flip" && f.arg < data.size()) data[f.arg] ^= 0x01;
        if (f.action == "short") data.resize(data.size() > f.arg ? data.size() - f.arg : 0);
    }
}

// -- dispatch -----------------------------------------------------------

namespace {

struct ToolEntry {
    const char* name;
    int (*run)(const Args&);
    int failStatus;  // what the real tool exits with when it gives up
};

const ToolEntry kTools[] = {
    {"flash_erase", FlashErase, 255}, {"nandwrite", NandWrite, 255},
    {"nanddump", NandDump, 1},        {"mtd_debug", MtdDebug, 1},
    {"ubiattach", UbiAttach, 255},    {"ubidetach", UbiDetach, 255},
    {"ubiformat", UbiFormat, 255},    {"ubimkvol", UbiMkvol, 255},
    {"mkfs.ubifs", MkfsUbifs, 255},   {"ubinize", Ubinize, 255},
    {"mount.ubifs", MountUbifs, 255}, {"flashsim", SandboxCommand, 1},
};

std::string Joined(const std::string& tool, const Args& args) {
    std::string s = tool;
    for (const std::string& a : args) s += " " + a;
    return s;
}

}  // namespace

int Main(int argc, char** argv) {
    std::string invoked = argc > 0 ? argv[0] : "flashsim";
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, which keeps the whole name.
    g_tool = invoked.substr(invoked.rfind('/') + 1);
    Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ToolEntry* tool = nullptr;
    for (const ToolEntry& t : kTools)
        if (g_tool == t.name) tool = &t;
    int status = 0;
    try {
        // Has to come first: the count file and the call log are created on demand, but their
        // directory is not.
        MakeDirs(kStateDir, 0755);
        if (!tool) Unsupported("a tool called \"" + g_tool + "\"");
        g_failStatus = tool->failStatus;
        // The sandbox command is neither counted, faulted nor logged, so using it does not shift
        // the call numbers that fault rules refer to.
        if (tool->run != SandboxCommand) {
            std::vector<std::string> keys{g_tool};
            // A second key per subcommand lets a rule aim at one operation, such as
            // "mtd_debug:write", or at the tool as a whole.
            if (g_tool == "mtd_debug" && !args.empty()) keys.push_back(g_tool + ":" + args[0]);
            g_faults = FaultsForCall(keys);
            if (const Fault* f = FindFault(g_faults, "fail"))
                Fail("injected failure", f->hasArg ? static_cast<int>(f->arg) : g_failStatus);
        }
        status = tool->run(args);
    } catch (const Failure& f) {
        // Pushes out what the tool printed so far, so that it comes before the error when both
        // streams go to the same place.
        fflush(stdout);
        fprintf(stderr, "%s: error!: %s\n", g_tool.c_str(), f.message.c_str());
        status = f.status == 1 ? g_failStatus : f.status;
    }
    fflush(stdout);
    // Runs after success and failure alike, so the log holds the final status. Unknown tool names
    // are logged too.
    if (!tool || tool->run != SandboxCommand) {
        try {
            AppendText(kCallLog, Joined(g_tool, args) + " => " + std::to_string(status) + "\n");
        } catch (const Failure&) {
            // the call log is a test aid; the tool's own result stands
        }
    }
    return status;
}

}  // namespace flashsim
