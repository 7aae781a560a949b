// The flash simulator of the device sandbox: one program that answers to the
// names of the MTD and UBI tools the upgrader runs, keeping the flash content
// in /dev/mtdN image files of the device root.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace flashsim {

using Bytes = std::vector<uint8_t>;

// Where the simulator keeps what only it reads.
inline constexpr const char* kStateDir = "/.flashsim";
inline constexpr const char* kFaultFile = "/.flashsim/faults";
inline constexpr const char* kCountFile = "/.flashsim/counts";
inline constexpr const char* kCallLog = "/.flashsim/calls.log";
inline constexpr const char* kAttachFile = "/.flashsim/attached";
inline constexpr const char* kMountFile = "/.flashsim/mounts";
inline constexpr const char* kLiveDir = "/.flashsim/live";

// A tool failure: printed as "<tool>: error!: <message>" and turned into the
// exit status the real tool uses for it.
struct Failure {
    std::string message;
    int status;
};
[[noreturn]] void Fail(const std::string& message, int status = 1);
// A command form the simulator does not know: never silently accepted.
[[noreturn]] void Unsupported(const std::string& what);

// -- files --------------------------------------------------------------
bool ReadWholeFile(const std::string& path, Bytes& out);
bool ReadText(const std::string& path, std::string& out);
void WriteWholeFile(const std::string& path, const Bytes& data, unsigned mode = 0644);
void WriteText(const std::string& path, const std::string& text, unsigned mode = 0644);
void AppendText(const std::string& path, const std::string& text);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path, unsigned mode = 0755);
void RemoveTree(const std::string& path);
void ClearDirectory(const std::string& path);

// -- numbers ------------------------------------------------------------
// Plain C numbers as the tools take them: decimal, 0x hex or 0 octal.
bool ParseNumber(const std::string& text, uint64_t& value);
uint64_t NumberArg(const std::string& text, const char* what);
// Sizes with the binary suffixes the UBI tools accept (KiB, MiB, GiB).
uint64_t SizeArg(const std::string& text, const char* what);
std::string HumanSize(uint64_t bytes);
std::string Hex(uint64_t value, int width = 0);
uint32_t Crc32(const uint8_t* data, size_t len);

// -- partitions ---------------------------------------------------------
struct Partition {
    unsigned number = 0;
    std::string device;  // /dev/mtdN: the image file
    std::string name;
    std::string type;  // "nand" or "nor"
    uint64_t size = 0;
    uint64_t eraseSize = 0;
    uint64_t writeSize = 0;
    bool IsNand() const { return type == "nand"; }
};

// The partition behind a /dev/mtdN path, its geometry from /sys/class/mtd.
Partition OpenPartition(const std::string& device);
Partition OpenPartitionNumber(unsigned number);

// Bytes past the end of an image file are erased flash (0xFF): a fresh
// partition is an empty file.
Bytes ReadFlash(const Partition& p, uint64_t offset, uint64_t length);
// Programming can only clear bits: new = old AND data.
void ProgramFlash(const Partition& p, uint64_t offset, const Bytes& data);
void EraseFlash(const Partition& p, uint64_t offset, uint64_t length);
// Erase all, then program data from offset 0 (what formatting tools do).
void RewriteFlash(const Partition& p, const Bytes& data);

// -- fault injection ----------------------------------------------------
struct Fault {
    std::string action;  // fail, erase-fail, short, flip
    uint64_t arg = 0;
    bool hasArg = false;
};
// Counts this call under each key ("mtd_debug", "mtd_debug:write") and
// returns the faults of the control file that match the call numbers.
std::vector<Fault> FaultsForCall(const std::vector<std::string>& keys);
const Fault* FindFault(const std::vector<Fault>& faults, const std::string& action);
void ApplyReadFaults(const std::vector<Fault>& faults, Bytes& data);

// -- tools --------------------------------------------------------------
using Args = std::vector<std::string>;
int FlashErase(const Args& args);
int NandWrite(const Args& args);
int NandDump(const Args& args);
int MtdDebug(const Args& args);
int UbiAttach(const Args& args);
int UbiDetach(const Args& args);
int UbiFormat(const Args& args);
int UbiMkvol(const Args& args);
int MkfsUbifs(const Args& args);
int Ubinize(const Args& args);
int MountUbifs(const Args& args);
int SandboxCommand(const Args& args);

// Name of the tool being run, for messages.
extern std::string g_tool;

// The program: dispatches on the name it was run under.
int Main(int argc, char** argv);

}  // namespace flashsim
