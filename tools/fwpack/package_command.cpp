// fwpack package: header, inner files 0..3 (inner0, inner1, the validator,
// the manifest) and, with --sign, the signature inner file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/paths.h"
#include "manifest/check.h"
#include "package/signature.h"
#include "package/upgrade_file.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/elf_sections.h"
#include "tools/fwpack/signing.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::EvpPkey;
using upgrader::utils::UniqueFd;
namespace pkg = upgradeFile;

constexpr char kSignatureLabel[] = "signature-ed25519";
// fwinstall only takes a package larger than this, named ud..., whose path
// fits its 31-character buffer.
using pkg::kSmallestAcceptedPackage;
// The package's path there is the folder, "/", "/" and the name.
constexpr std::size_t kLongestAcceptedName = pkg::kLongestPackagePath -
                                             (sizeof(upgrader::paths::kRamdiskDir) - 1 + 2);
// Buffer size for copying and for reading back; it does not influence the bytes of the package.
constexpr std::size_t kCopyPiece = 64 * 1024;
// Sections named in the warning about an unstripped validator.
constexpr std::size_t kNamedSections = 4;
constexpr char kSourceDateEpoch[] = "SOURCE_DATE_EPOCH";

// A header field filled straight from an option's text: it starts at offset and takes at most
// width bytes.
struct TextField {
    const char* option;
    std::size_t offset;
    std::size_t width;
};
// These fields cover bytes 8 to 63 and 68 to 83. The gaps at 64, 84 and 88 hold 32-bit numbers,
// written by FillHeader and SealHeader, so a change of offset or width here must keep clear of
// them.
constexpr TextField kTextFields[] = {
    {"--upgrade-name", 8, 32}, {"--release-name", 40, 16}, {"--file-date", 56, 8},
    {"--aux1", 68, 8},         {"--aux2", 76, 8},
};

// Stores v with the highest byte first, whatever the host's byte order: 6000 is 0x1770 and becomes
// 00 00 17 70.
void PutBig32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Accepts decimal digits only, with no sign or blanks, and leaves value untouched on failure.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit also prevents overflow: v is at most max before the next
        // multiplication, and the limits used here are far below 64 bits. With a limit of 65535,
        // the text 65536 passes 6553 and fails on its last digit.
        if (v > max) return false;
    }
    value = v;
    return true;
}

// Gives the date as eight digits, such as 19700102 for 86400 seconds, or an empty string if the
// time cannot be expressed that way.
std::string UtcDate(std::time_t when) {
    std::tm tm{};
    if (!gmtime_r(&when, &tm)) return std::string();
    char text[16];
    if (std::strftime(text, sizeof(text), "%Y%m%d", &tm) != 8) return std::string();
    return text;
}

// The header's file date when --file-date is not given: the UTC date of
// SOURCE_DATE_EPOCH when it is set, so that a rebuild of the same release
// gives the same bytes; otherwise today's. A value that is not a plain
// number of seconds is refused rather than replaced by today.
bool DefaultFileDate(std::string& date, std::string& error) {
    const char* epoch = std::getenv(kSourceDateEpoch);
    // Only an unset variable selects today's date. One that is set but empty goes on to
    // ParseNumber, which refuses it, and ends as an error.
    if (!epoch) {
        date = UtcDate(std::time(nullptr));
        return true;
    }
    // The field holds 8 bytes, so the date ends with the year 9999 (and
    // with time_t where that is 32 bits wide).
    constexpr std::uint64_t kLastSecondOf9999 = 253402300799ull;
    // The smaller limit wins, so the cast to time_t below cannot lose anything.
    const std::uint64_t highest = std::min<std::uint64_t>(
        kLastSecondOf9999, static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()));
    std::uint64_t seconds = 0;
    std::string text;
    if (ParseNumber(epoch, highest, seconds)) text = UtcDate(static_cast<std::time_t>(seconds));
    if (text.empty()) {
        error = std::string(kSourceDateEpoch) +
                " must be a whole number of seconds since 1970 (up to " + std::to_string(highest) +
                "), not \"" + epoch + "\"";
        return false;
    }
    date = text;
    return true;
}

// The part behind the last slash: out/ud1.bin gives ud1.bin, and a path without a slash comes back
// whole.
std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One inner file on its way into the package. The size noted on opening is the one promised in its
// header and counted in the total, so WriteInner fails if the content turns out shorter or longer.
struct InnerInput {
    std::string label;
    std::string path;  // empty: no content
    UniqueFd fd;
    std::uint64_t size = 0;
};

bool OpenInput(InnerInput& input, std::string& error) {
    // An input without a path keeps an empty descriptor and size 0; it still gets a header in the
    // package, with no content behind it.
    if (input.path.empty()) return true;
    input.fd.reset(::open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The size is taken from the open descriptor, not the path, so it belongs to the same file
    // whose content is copied later.
    if (!input.fd || ::fstat(input.fd.get(), &st) != 0) {
        error = "cannot read " + input.path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = input.path + " is not a regular file";
        return false;
    }
    input.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Compares the first bytes without moving the file offset, which matters because WriteInner later
// reads the same descriptor from where it stands. A file shorter than length does not match.
bool StartsWith(int fd, const char* magic, std::size_t length) {
    std::vector<char> head(length);
    return ::pread(fd, head.data(), length, 0) == static_cast<ssize_t>(length) &&
           std::memcmp(head.data(), magic, length) == 0;
}

// Builds an inner header with the content size at byte 12 and the label from byte 16. A label
// longer than kLabelLength is cut, a shorter one is followed by zeros, and the digest stays zero
// for the caller to fill in.
std::array<unsigned char, pkg::kHeaderSize> InnerHeaderTemplate(const std::string& label,
                                                                std::uint32_t size) {
    std::array<unsigned char, pkg::kHeaderSize> h{};
    std::memcpy(h.data(), pkg::kInnerFileIdentity, sizeof(pkg::kInnerFileIdentity));
    PutBig32(h.data() + 12, size);
    std::memcpy(h.data() + 16, label.data(),
                std::min<std::size_t>(label.size(), pkg::kLabelLength));
    return h;
}

// Writes one inner file at the current end of out: the header with its
// digest still open, the content digested as it is copied, then the digest.
bool WriteInner(StagedOutput& out, std::uint64_t at, InnerInput& input, Progress& progress,
                std::string& error) {
    // The narrowing is exact because SealHeader has already refused a total above 32 bits, and no
    // single input can exceed the total.
    auto header = InnerHeaderTemplate(input.label, static_cast<std::uint32_t>(input.size));
    Digest md5(EVP_md5());
    // The digest starts with the header bytes in front of its own field, so the label and the size
    // are covered as well as the content.
    md5.Update(header.data(), pkg::kDigestedHeaderBytes);
    if (!WriteAll(out.Fd(), header.data(), header.size())) {
        error = "cannot write " + out.TempPath() + ": " + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> piece(kCopyPiece);
    std::uint64_t copied = 0;
    while (input.fd) {
        long long got = ReadUpTo(input.fd.get(), piece.data(), piece.size());
        if (got < 0) {
            error = "cannot read " + input.path + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        copied += static_cast<std::uint64_t>(got);
        // Stops before writing the surplus of a file that has grown; the comparison after the loop
        // then reports it, as it does for one that has shrunk.
        if (copied > input.size) break;
        md5.Update(piece.data(), static_cast<std::size_t>(got));
        if (!WriteAll(out.Fd(), piece.data(), static_cast<std::size_t>(got))) {
            error = "cannot write " + out.TempPath() + ": " + std::strerror(errno);
            return false;
        }
        progress.Advance(static_cast<std::uint64_t>(got));
    }
    if (copied != input.size) {
        error = input.path + " changed size while it was read";
        return false;
    }
    const std::string digest = md5.FinishRaw();
    // pwrite fills in the digest at its place in the header without moving the file offset, so the
    // next inner file is still appended at the end.
    if (digest.size() != pkg::kDigestLength ||
        ::pwrite(out.Fd(), digest.data(), digest.size(),
                 static_cast<off_t>(at + pkg::kDigestedHeaderBytes)) !=
            static_cast<ssize_t>(digest.size())) {
        error = "cannot write " + out.TempPath() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The SHA-512 of what was actually written, read back from the file.
bool DigestWritten(int fd, std::uint64_t length,
                   std::array<unsigned char, pkg::kSignedDigestLength>& digest,
                   std::string& error) {
    Progress progress("signing", length);
    Digest sha512(EVP_sha512());
    std::vector<unsigned char> piece(kCopyPiece);
    for (std::uint64_t at = 0; at < length;) {
        // Never reads past length: with 100000 bytes to cover, the first piece is 65536 and the
        // second 34464.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece.size(), length - at));
        // pread leaves the write position at the end, where the signature's header goes next.
        ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
        // Reaching the end early counts as a failure too, since a digest over fewer bytes would
        // not match the package.
        if (got <= 0) {
            error = std::string("cannot read back the package: ") + std::strerror(errno);
            return false;
        }
        sha512.Update(piece.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
        progress.Advance(static_cast<std::uint64_t>(got));
    }
    const std::string raw = sha512.FinishRaw();
    // The sizes must agree before the copy into the fixed array; a digest that failed would not
    // have the full length.
    if (raw.size() != digest.size()) {
        error = "SHA-512 failed";
        return false;
    }
    std::memcpy(digest.data(), raw.data(), digest.size());
    return true;
}

// Appends the signature as one more inner file. It signs the first at bytes, which are the package
// header and each inner file before it, with the digests already patched in; that is why the data
// is read back instead of being hashed while it is written.
bool WriteSignature(StagedOutput& out, std::uint64_t at, EVP_PKEY* key, std::string& error) {
    std::array<unsigned char, pkg::kSignedDigestLength> digest{};
    std::array<unsigned char, pkg::kSignatureLength> signature{};
    if (!DigestWritten(out.Fd(), at, digest, error)) return false;
    if (!SignPackageDigest(key, digest, signature)) {
        error = "signing failed";
        return false;
    }
    auto header = InnerHeaderTemplate(kSignatureLabel, pkg::kSignatureLength);
    Digest md5(EVP_md5());
    // The signature is in memory already, so the digest over header and content can be finished
    // before the header is written and needs no later patch.
    md5.Update(header.data(), pkg::kDigestedHeaderBytes);
    md5.Update(signature.data(), signature.size());
    const std::string innerDigest = md5.FinishRaw();
    std::memcpy(header.data() + pkg::kDigestedHeaderBytes, innerDigest.data(), pkg::kDigestLength);
    if (!WriteAll(out.Fd(), header.data(), header.size()) ||
        !WriteAll(out.Fd(), signature.data(), signature.size())) {
        error = "cannot write " + out.TempPath() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Reads the finished file back through the device's own reader before it is
// put in place.
bool SelfCheck(const std::string& path, std::uint64_t total, std::size_t innerFiles, EVP_PKEY* key,
               std::string& error) {
    pkg::UpgradeFile reader(path);
    reader.SetLogSink([](const std::string&) {});
    bool parsed;
    {
        Progress progress("checking the written package", total);
        reader.SetProgressSink([&progress](std::uint64_t bytes) { progress.Advance(bytes); });
        parsed = reader.ParseFile();
        // Completed only on success, so a failed parse does not show a full bar.
        if (parsed) progress.Complete();
    }
    if (!parsed) {
        error = "the written package does not parse: " + reader.ErrorMessage();
        return false;
    }
    // A parse can succeed and still find another number of inner files, so the count is compared
    // with what was written.
    if (reader.InnerFileCount() != innerFiles) {
        error = "the written package holds " + std::to_string(reader.InnerFileCount()) +
                " inner files instead of " + std::to_string(innerFiles);
        return false;
    }
    // A null key means an unsigned package and skips this part. The public half is derived from
    // the signing key itself, so the check shows that signature and content belong together, not
    // which keys a device holds.
    if (key) {
        pkg::Ed25519PublicKey publicKey{};
        if (!Ed25519PublicHalf(key, publicKey)) {
            error = "the signing key has no Ed25519 public half";
            return false;
        }
        pkg::SignatureCheck check = pkg::VerifySignatureWithKey(reader, publicKey);
        if (check.status != pkg::SignatureStatus::kValid) {
            error = "the written signature does not verify: " + check.detail;
            return false;
        }
    }
    return true;
}

// Every package carries the validator into the device's RAM: its symbols
// and debug information belong in the debug file kept on the host.
void WarnUnlessStripped(const InnerInput& validator) {
    std::vector<ElfSection> sections;
    std::string why;
    // A validator whose sections cannot be read only leads to a warning; the package is still
    // made.
    if (!ReadElfSections(validator.fd.get(), sections, why)) {
        Warn("cannot tell whether " + validator.path + " is stripped: " + why);
        return;
    }
    const std::vector<std::string> extra = UnstrippedSections(sections);
    if (extra.empty()) return;
    std::string names;
    // Lists at most kNamedSections names and counts the rest: six leftover sections give four
    // names and "and 2 more".
    for (std::size_t i = 0; i < extra.size() && i < kNamedSections; ++i)
        names += (i ? ", " : "") + extra[i];
    if (extra.size() > kNamedSections)
        names += " and " + std::to_string(extra.size() - kNamedSections) + " more";
    Warn(validator.path + " is not stripped (it carries " + names +
         "); the device holds the validator in RAM: package the stripped program and keep its "
         "debug file on the host");
}

// These are warnings only: they come after the package is in place and do not alter the exit
// status, because the file can still be renamed.
void WarnAboutPlacement(const std::string& output, std::uint64_t size) {
    const std::string name = BaseName(output);
    // A name shorter than the prefix compares as different, so it is reported as well.
    if (name.compare(0, sizeof pkg::kPackageNamePrefix - 1, pkg::kPackageNamePrefix) != 0) {
        Warn("fwinstall only looks for packages whose name begins with \"ud\"; " + name +
             " does not");
    }
    if (name.size() > kLongestAcceptedName) {
        Warn(
            "the name " + name + " is longer than " + std::to_string(kLongestAcceptedName) +
            " characters; fwinstall cuts longer paths in /tmp/ramdisk/ and will not find it there");
    }
    if (size <= kSmallestAcceptedPackage) {
        Warn("the package is " + std::to_string(size) +
             " bytes; fwinstall only accepts packages larger than " +
             std::to_string(kSmallestAcceptedPackage) + " bytes");
    }
}

using Header = std::array<unsigned char, pkg::kHeaderSize>;

// The header fields the options give (all but the total and the digest).
// False with status set to the usage error or failure.
bool FillHeader(Arguments& args, Header& header, int& status) {
    std::string error;
    std::memcpy(header.data(), pkg::kPackageIdentity, sizeof(pkg::kPackageIdentity));
    std::uint64_t version = 1, upgradeId = 0, auxWord = 0;
    if (!ParseNumber(args.Value("--version", "1"), 0xFFFF, version)) {
        status = UsageError("--version takes a number from 0 to 65535");
        return false;
    }
    if (!ParseNumber(args.Value("--upgrade-id", "0"), 0xFFFFFFFF, upgradeId) ||
        !ParseNumber(args.Value("--aux-word", "0"), 0xFFFFFFFF, auxWord)) {
        status = UsageError("--upgrade-id and --aux-word take a number from 0 to 4294967295");
        return false;
    }
    // The version is stored high byte first: 258 is 0x0102, which puts 1 in byte 6 and 2 in byte
    // 7.
    header[6] = static_cast<unsigned char>(version >> 8);
    header[7] = static_cast<unsigned char>(version);
    PutBig32(header.data() + 64, static_cast<std::uint32_t>(upgradeId));
    PutBig32(header.data() + 84, static_cast<std::uint32_t>(auxWord));
    if (!args.Has("--file-date")) {
        std::string date;
        if (!DefaultFileDate(date, error)) {
            status = Fail(error);
            return false;
        }
        // Storing the default as if it had been given lets the loop below handle the date like the
        // other text fields; this is why args is not const.
        args.values["--file-date"] = date;
    }
    for (const TextField& field : kTextFields) {
        const std::string text = args.Value(field.option);
        // A text that is too long is refused, not cut.
        if (text.size() > field.width) {
            status = UsageError(std::string(field.option) + " holds at most " +
                                std::to_string(field.width) + " bytes");
            return false;
        }
        // The header starts out zeroed, so a shorter text is followed by zeros. One that fills its
        // field has no terminator: a release name of 16 bytes takes up 40 to 55 completely.
        std::memcpy(header.data() + field.offset, text.data(), text.size());
    }
    return true;
}

// Inner files 0..3 opened, with the checks of the manifest and the
// validator; total their sizes.
bool OpenInputs(const Arguments& args, std::vector<InnerInput>& inputs, std::uint64_t& total,
                std::string& error) {
    inputs.clear();
    // The position in this vector is the inner file's number in the package, since WritePackage
    // writes the entries in order.
    inputs.resize(4);
    inputs[0].label = "inner0";
    inputs[0].path = args.Value("--inner0");
    inputs[1].label = "inner1";
    inputs[1].path = args.Value("--inner1");
    inputs[pkg::kValidatorInnerFile].label = "rootcheck";
    inputs[pkg::kValidatorInnerFile].path = args.Value("--validator");
    inputs[pkg::kManifestInnerFile].label = "filesystem.db";
    inputs[pkg::kManifestInnerFile].path = args.Value("--manifest");
    total = 0;
    for (InnerInput& input : inputs) {
        if (!OpenInput(input, error)) return false;
        // Adds content sizes only; the headers of the inner files are not part of the total.
        total += input.size;
    }
    // The 16 bytes are the 15 visible characters and the closing zero, which belongs to SQLite's
    // file header. This quick test comes first so that a wrong file gets a clear message before
    // the full manifest check.
    if (!StartsWith(inputs[pkg::kManifestInnerFile].fd.get(), "SQLite format 3", 16)) {
        error = inputs[pkg::kManifestInnerFile].path +
                " is not an SQLite database (make one with fwpack manifest)";
        return false;
    }
    if (!manifest::CheckManifestFile(inputs[pkg::kManifestInnerFile].path, error)) return false;
    // The literal is split because a hex escape takes in each hex digit that follows: written in
    // one piece, the E would become part of the number.
    if (!StartsWith(inputs[pkg::kValidatorInnerFile].fd.get(),
                    "\x7f"
                    "ELF",
                    4)) {
        Warn(inputs[pkg::kValidatorInnerFile].path +
             " is not an ELF program; fwinstall runs inner file 2 as the validator");
    } else {
        WarnUnlessStripped(inputs[pkg::kValidatorInnerFile]);
    }
    return true;
}

// The --sign key, if any.
bool LoadSigningKey(const Arguments& args, EvpPkey& key, std::string& error) {
    // Without --sign the key stays null, and the later steps take a null key to mean an unsigned
    // package.
    if (!args.Has("--sign")) return true;
    std::string passphrase;
    if (args.Has("--passphrase-file") &&
        !ReadPassphrase(args.Value("--passphrase-file"), passphrase, error)) {
        return false;
    }
    return LoadPrivateKey(args.Value("--sign"), passphrase, key, error);
}

// The total of the inner files and the header's MD5 digest.
bool SealHeader(Header& header, std::uint64_t total, std::string& error) {
    // The header's total field is 32 bits wide, so a larger sum is refused here, before the output
    // is created.
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        error = "the inner files add up to " + std::to_string(total) +
                " bytes; a package holds at most 4294967295";
        return false;
    }
    // The total has to be stored before the digest is taken, because the digest covers the header
    // up to its own field. Changing any covered field afterwards would make it stale.
    PutBig32(header.data() + 88, static_cast<std::uint32_t>(total));
    Digest headerDigest(EVP_md5());
    headerDigest.Update(header.data(), pkg::kDigestedHeaderBytes);
    const std::string raw = headerDigest.FinishRaw();
    if (raw.size() != pkg::kDigestLength) {
        error = "MD5 failed";
        return false;
    }
    std::memcpy(header.data() + pkg::kDigestedHeaderBytes, raw.data(), raw.size());
    return true;
}

// The staged package: header, inner files, signature; checked as written,
// then put in place. size and innerFiles describe what was written.
bool WritePackage(const std::string& output, const Header& header, std::vector<InnerInput>& inputs,
                  std::uint64_t total, EVP_PKEY* key, std::uint64_t& size, std::size_t& innerFiles,
                  std::string& error) {
    StagedOutput out;
    if (!out.Create(output, error)) return false;
    if (!WriteAll(out.Fd(), header.data(), header.size())) {
        error = "cannot write " + out.TempPath() + ": " + std::strerror(errno);
        return false;
    }
    // Tracks where the next header begins. WriteInner either writes exactly header plus input.size
    // or fails, so this sum matches the real end of the file.
    std::uint64_t at = pkg::kHeaderSize;
    {
        Progress progress("packing " + BaseName(output), total);
        for (InnerInput& input : inputs) {
            if (!WriteInner(out, at, input, progress, error)) return false;
            at += pkg::kHeaderSize + input.size;
        }
        progress.Complete();
    }
    std::size_t written = inputs.size();
    if (key) {
        // Must follow the last inner file, as it signs what lies before at.
        if (!WriteSignature(out, at, key, error)) return false;
        at += pkg::kHeaderSize + pkg::kSignatureLength;
        ++written;
    }
    // The check reads the staged file, so a package that fails it is not committed. The two
    // results are set only after both steps succeed.
    if (!SelfCheck(out.TempPath(), at, written, key, error) || !out.Commit(error)) return false;
    size = at;
    innerFiles = written;
    return true;
}

}  // namespace

// Runs in the order the format needs: fixed fields, inputs with their sizes, the key, then the
// sealed header, which goes out first. Contents of 1000 and 5000 bytes give a total of 6000, plus
// the signature's length when signing, while the file itself also holds a header for the package
// and for each inner file.
int PackageCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    const std::set<std::string> valueOptions = {
        "--validator",       "--manifest",     "--inner0",    "--inner1",     "--sign",
        "--passphrase-file", "--output",       "--version",   "--upgrade-id", "--aux-word",
        "--upgrade-name",    "--release-name", "--file-date", "--aux1",       "--aux2"};
    if (!ParseArguments(words, valueOptions, {}, args, error)) return UsageError(error);
    if (!args.positional.empty())
        return UsageError("unexpected argument " + args.positional.front());
    for (const char* required : {"--validator", "--manifest", "--output"}) {
        if (!args.Has(required)) return UsageError(std::string("package needs ") + required);
    }
    const std::string output = args.Value("--output");

    Header header{};
    int status = kExitOk;
    // Runs before any input is opened, so mistakes in the options are reported first.
    if (!FillHeader(args, header, status)) return status;
    std::vector<InnerInput> inputs;
    std::uint64_t total = 0;
    if (!OpenInputs(args, inputs, total, error)) return Fail(error);
    EvpPkey key;
    if (!LoadSigningKey(args, key, error)) return Fail(error);
    // Counted ahead of writing because the signature also lies behind the header, whose total is
    // fixed before the signature exists.
    if (key) total += pkg::kSignatureLength;
    if (!SealHeader(header, total, error)) return Fail(error);

    std::uint64_t size = 0;
    std::size_t innerFiles = 0;
    if (!WritePackage(output, header, inputs, total, key.get(), size, innerFiles, error))
        return Fail(error);
    std::printf("wrote %s: %llu bytes, %zu inner files, %s\n", output.c_str(),
                static_cast<unsigned long long>(size), innerFiles, key ? "signed" : "not signed");
    WarnAboutPlacement(output, size);
    return kExitOk;
}

}  // namespace vorn::fwpack
