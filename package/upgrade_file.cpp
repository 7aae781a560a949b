/*
 * Parses an upgrade package in one pass from front to back, checking the MD5 of the package header
 * and of each inner file, and writes requested inner files out from the same bytes. ParseFile and
 * ParseDescriptor clear the old results and meet in ParseOpened, which runs the parse and then
 * settles the extractions. The inner file loop shares running totals and the whole-package digest
 * through PackageRead, while InnerRead holds what concerns one inner file. ExtractFile works later
 * from the recorded offsets and digests, so it needs an earlier parse that kept a record of that
 * inner file.
 */
#include "package/upgrade_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "common/buffered_reader.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/sha1.h"

namespace vorn::upgradeFile {

namespace {

using upgrader::utils::BufferedReader;
using upgrader::utils::EscapeForLog;
using upgrader::utils::Md5Digest;
using upgrader::utils::Sha512Digest;
using upgrader::utils::UniqueFd;

// ExtractFile copies in pieces of this size; a BufferedReader underneath
// keeps the number of read() calls small.
constexpr unsigned int kExtractPieceSize = 1024;
// A lower bound for one report: pieces are added whole, so a report can be somewhat larger than 1
// MiB.
constexpr std::uint64_t kProgressStep = 1 << 20;
// Extracted content is handed to the disk in steps of about this size.
constexpr std::uint64_t kWritebackStep = 4u << 20;

// Big-endian whatever the host's byte order: the bytes 0x01 0x02 give 258.
std::uint16_t ReadBig16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t ReadBig32(const unsigned char* p) {
    // Each byte is widened before its shift. Left as a promoted int, a first byte of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// A fixed-width text field: its bytes up to the first NUL, or all of them.
std::string ReadText(const unsigned char* p, std::size_t width) {
    // The search is bounded by width, so a field without a NUL is not read past its end: in an
    // 8-byte field "abc" followed by a NUL gives length 3, and 8 filled bytes give length 8.
    const void* nul = std::memchr(p, 0, width);
    std::size_t length = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p)
                             : width;
    return std::string(reinterpret_cast<const char*>(p), length);
}

// Takes the error as a value because callers save errno first; building the message or closing a
// descriptor could change it.
std::string SystemError(int error) { return std::string(": error: ") + std::strerror(error); }

bool WriteFully(int fd, const unsigned char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // write may take fewer bytes than asked, so the loop resumes at data + done: if 1000 of
        // 1024 bytes go out, the next call offers the last 24. An interrupted call is simply
        // repeated.
        ssize_t put = ::write(fd, data + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so one is supplied here for the callers that
        // report it.
        if (put == 0) errno = ENOSPC;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Hands what was written so far to the disk without waiting, so that the
// flush before the validator runs finds little left to write. Only a hint:
// a file system without writeback ignores it.
void StartWriteback(int fd, std::uint64_t from, std::uint64_t to) {
    (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                            SYNC_FILE_RANGE_WRITE);
}

// The checks both header kinds begin with: enough bytes, then the identity.
template <std::size_t N>
bool CheckHeaderStart(const unsigned char* bytes, unsigned int length,
                      const unsigned char (&identity)[N], const char* identityError,
                      std::string& errorText) {
    // Must come before any field is read: the callers use fixed offsets into the header and rely
    // on this test for their bounds.
    if (length < kHeaderSize) {
        errorText = "Buffer is smaller than header size";
        return false;
    }
    if (std::memcmp(bytes, identity, N) != 0) {
        errorText = identityError;
        return false;
    }
    return true;
}

// Progress lines go to the sink when one is set, else to the upgrade log.
void WriteLine(const LogSink& sink, const std::string& line) {
    if (sink) {
        sink(line);
    } else {
        upgrader::utils::LogToUpgradeLog(line);
    }
}

bool IsSignatureLabel(const std::string& label) {
    // compare clamps to the label's length, so a label shorter than the prefix is unequal rather
    // than an error. Whatever follows the prefix is ignored.
    return label.compare(0, sizeof(kSignatureLabelPrefix) - 1, kSignatureLabelPrefix) == 0;
}

}  // namespace

// ---- UpgradeFileInformation ------------------------------------------------

void UpgradeFileInformation::Log(const std::string& line) const { WriteLine(log_, line); }

bool UpgradeFileInformation::ParseHeader(const unsigned char* bytes, unsigned int length) {
    if (!CheckHeaderStart(bytes, length, kPackageIdentity, "Header identity failed", errorText_)) {
        return false;
    }
    // The fields lie back to back, so each offset is the one before plus its width: the name at 8
    // with 32 bytes leads to 40, and the 16 bytes there lead to 56. They are filled in before the
    // digest check and keep their values when it fails; only valid_ tells whether they can be
    // relied on.
    version_ = ReadBig16(bytes + 6);
    upgradeName_ = ReadText(bytes + 8, 32);
    releaseName_ = ReadText(bytes + 40, 16);
    fileDate_ = ReadText(bytes + 56, 8);
    upgradeId_ = ReadBig32(bytes + 64);
    auxText1_ = ReadText(bytes + 68, 8);
    auxText2_ = ReadText(bytes + 76, 8);

    // Logged before the digest check, so a damaged header still shows what it claims.
    Log("Version " + std::to_string(version_));
    Log("Upgrade Name: " + EscapeForLog(upgradeName_));
    Log("Release Name: " + EscapeForLog(releaseName_));
    Log("File Date: " + EscapeForLog(fileDate_));
    Log("Upgrade ID: " + std::to_string(upgradeId_));

    auxWord_ = ReadBig32(bytes + 84);
    totalContentSize_ = ReadBig32(bytes + 88);
    std::memcpy(digest_.data(), bytes + kDigestedHeaderBytes, kDigestLength);

    // The digest covers the header bytes in front of the stored digest, so the stored value is not
    // part of its own input.
    unsigned char computed[upgrader::utils::kMD5Length];
    upgrader::utils::GenerateMD5FromBuffer(bytes, kDigestedHeaderBytes, computed);
    if (std::memcmp(computed, digest_.data(), kDigestLength) != 0) {
        errorText_ = "Header MD5 check failed";
        return false;
    }
    valid_ = true;
    return true;
}

// ---- InnerFileInformation --------------------------------------------------

bool InnerFileInformation::ParseHeader(const unsigned char* bytes, unsigned int length) {
    if (!CheckHeaderStart(bytes, length, kInnerFileIdentity, "Internal file header identity failed",
                          errorText_)) {
        return false;
    }
    // No digest is checked at this point. The stored MD5 also covers the content, which has not
    // been read yet, so the caller compares it through ValidateMD5Hash afterwards.
    word1_ = ReadBig32(bytes + 4);
    word2_ = ReadBig32(bytes + 8);
    contentSize_ = ReadBig32(bytes + 12);
    // Unlike the package header's text fields, the label keeps its full width, including NUL
    // bytes.
    label_.assign(reinterpret_cast<const char*>(bytes + 16), kLabelLength);
    std::memcpy(digest_.data(), bytes + kDigestedHeaderBytes, kDigestLength);
    // The raw header is kept so that ExtractFile can start its own digest from the same bytes the
    // parse used.
    std::memcpy(raw_.data(), bytes, kHeaderSize);
    return true;
}

bool InnerFileInformation::ValidateMD5Hash(const unsigned char* digest, unsigned int length) const {
    // A digest shorter than kDigestLength never matches; of a longer one just the first
    // kDigestLength bytes are compared.
    return length >= kDigestLength && std::memcmp(digest, digest_.data(), kDigestLength) == 0;
}

// ---- UpgradeFile -----------------------------------------------------------

void UpgradeFile::SetLogSink(LogSink sink) {
    log_ = std::move(sink);
    // Passes log_ rather than sink, which has been moved from by now.
    header_.SetLogSink(log_);
}

void UpgradeFile::Log(const std::string& line) const { WriteLine(log_, line); }

bool UpgradeFile::Fail(const std::string& message) {
    errorMessage_ = message;
    return false;
}

bool UpgradeFile::ParseFile(const std::string& path) {
    // An empty path means the one given earlier, so a package can be parsed again without naming
    // it.
    if (!path.empty() && path != path_) path_ = path;
    if (path_.empty()) return Fail("No file specified");

    // Old results are dropped before the open, so a file that cannot be opened does not leave the
    // previous package looking valid.
    Reset();
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        return Fail("Couldn't open file " + EscapeForLog(path_) + SystemError(error));
    }
    // Read once front to back: a larger read-ahead, and only a hint.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return ParseOpened(fd.get());
}

bool UpgradeFile::ParseDescriptor(int fd) {
    Reset();
    return ParseOpened(fd);
}

void UpgradeFile::Reset() {
    // Clears results but not requests: the wanted extractions, the record mode, the digest setting
    // and the sinks carry over to the next parse. Clearing written_ only forgets the paths; files
    // from an earlier extraction stay on disk.
    valid_ = false;
    header_ = UpgradeFileInformation();
    // The assignment above replaced the header object along with its sink, so the sink is set
    // again before any header line is logged.
    header_.SetLogSink(log_);
    recordIndices_.clear();
    contentOffsets_.clear();
    innerFiles_.clear();
    innerFileCount_ = 0;
    signatures_.clear();
    written_.clear();
    extractionError_.clear();
    extracted_ = false;
}

bool UpgradeFile::ParseOpened(int fd) {
    BufferedReader reader(fd);
    const bool parsed = ParseAll(reader);
    // Runs after success and failure alike, since a failed parse must also remove the files it had
    // begun to write. An extraction failure does not change the returned value, which speaks for
    // the package alone.
    FinishExtractions(parsed);
    return parsed;
}

bool UpgradeFile::ParseAll(BufferedReader& reader) {
    unsigned char header[kHeaderSize];
    const ssize_t got = reader.Read(header, sizeof(header));
    if (got < 0) return FailShort("Unable to read header bytes", got, 0, kHeaderSize);
    if (got != static_cast<ssize_t>(sizeof(header))) {
        return Fail("Unable to read header bytes: " + EscapeForLog(path_) + " ends after " +
                    std::to_string(got) + " bytes, where a package header alone is " +
                    std::to_string(kHeaderSize));
    }
    if (!header_.ParseHeader(header, sizeof(header))) return Fail("Unable to parse header");
    Log("Upgrade file size " + std::to_string(header_.FileSize()));
    return ParseInnerFiles(reader, header);
}

struct UpgradeFile::PackageRead {
    // The nothrow allocation turns a lack of memory into a null piece, which ParseInnerFiles
    // reports as an ordinary parse failure.
    explicit PackageRead(bool digestWhole)
        : wantWhole(digestWhole), piece(new (std::nothrow) unsigned char[kPieceSize]) {}

    const bool wantWhole;  // the digest of the whole package, for a signature
    Sha512Digest whole;
    std::unique_ptr<unsigned char[]> piece;
    // Starts at kHeaderSize because the package header has been read by then. It grows by whole
    // inner files, so inside the loop it is the offset of the current inner file's header.
    std::uint64_t consumed = kHeaderSize;
    std::uint64_t contentSum = 0;
    std::uint64_t unreported = 0;  // read but not yet handed to the progress sink
};

struct UpgradeFile::InnerRead {
    unsigned int size = 0;
    // Where this inner file ends, and at least where the package ends.
    std::uint64_t end = 0, expected = 0;
    Md5Digest md5;
    bool signature = false;
    SignatureEvidence evidence;
    UniqueFd out;
    // Points into extractions_, so that list must not change while a parse is running.
    const Extraction* extraction = nullptr;
};

// Walks the inner files that follow the package header until their content
// sizes add up to the header's total. Besides each inner file's MD5 it keeps
// a SHA-512 over every byte read, for the signature check, when one is
// wanted, and writes the wanted inner files out from the same pieces.
bool UpgradeFile::ParseInnerFiles(BufferedReader& reader, const unsigned char* packageHeader) {
    PackageRead package(signatureDigestWanted_);
    if (package.wantWhole) package.whole.Update(packageHeader, kHeaderSize);
    if (!package.piece) return Fail("Unable to allocate the read buffer");

    for (;;) {
        auto inner = std::make_unique<InnerFile>();
        InnerRead read;

        // The content the header's total still gives beyond what was read.
        const std::uint64_t totalLeft = header_.FileSize() > package.contentSum
                                            ? header_.FileSize() - package.contentSum
                                            : 0;
        unsigned char header[kHeaderSize];
        const ssize_t gotHeader = reader.Read(header, sizeof(header));
        if (gotHeader != static_cast<ssize_t>(sizeof(header))) {
            return FailShort("Unable to read inner file header", gotHeader,
                             package.consumed +
                                 static_cast<std::uint64_t>(gotHeader > 0 ? gotHeader : 0),
                             package.consumed + kHeaderSize + totalLeft);
        }
        // The inner MD5 runs over the header up to its stored digest and then over the content,
        // which ReadInnerContent adds.
        read.md5.Update(header, kDigestedHeaderBytes);
        if (!inner->ParseHeader(header, sizeof(header)))
            return Fail("Unable to parse inner header");

        const auto index = static_cast<unsigned int>(innerFileCount_);
        read.size = inner->FileSize();
        // At least one more inner file header follows when the total is not
        // met by the end of this one.
        read.end = package.consumed + kHeaderSize + read.size;
        // With a total of 300 and a first inner file of 200 bytes, 100 content bytes are still
        // owed, so at least one more header and those 100 bytes must follow this inner file's end.
        // When this inner file meets the total, expected equals end.
        read.expected = read.end +
                        (totalLeft > read.size ? kHeaderSize + totalLeft - read.size : 0);
        // The digest is taken with Peek before this header goes into whole, because the signature
        // covers just the bytes ahead of its own header. Updating first would make every signature
        // fail. Peek leaves the running digest usable for the inner files after it.
        read.signature = IsSignatureLabel(inner->Information().Label());
        if (read.signature) {
            read.evidence.index = index;
            read.evidence.contentSize = read.size;
            if (package.wantWhole) read.evidence.signedDigest = package.whole.Peek();
            read.evidence.digestTaken = package.wantWhole;
        }
        if (package.wantWhole) package.whole.Update(header, sizeof(header));

        read.out = BeginExtraction(index, read.extraction);
        if (!ReadInnerContent(reader, package, read)) return false;

        const Md5Digest::Bytes digest = read.md5.Finish();
        if (!inner->ValidateMD5Hash(digest.data(), digest.size()))
            return Fail("Inner header MD5 check failed");

        // The three lists grow together, so one slot number serves them all, and indices are added
        // in rising order, which the binary searches in HasRecord and RecordSlot depend on.
        if (WantsRecord(index)) {
            recordIndices_.push_back(index);
            contentOffsets_.push_back(package.consumed + kHeaderSize);
            innerFiles_.push_back(std::move(inner));
        }
        // Counts inner files without a record too, so an index is a position in the package and
        // not in the record lists.
        ++innerFileCount_;
        if (read.signature) {
            // Only the last one can be the package's signature.
            signatures_.clear();
            signatures_.push_back(std::move(read.evidence));
        }

        package.consumed += kHeaderSize + read.size;
        package.contentSum += read.size;
        // Only an exact match ends the walk with success. The sum never shrinks, so once it has
        // passed the total the parse can end only in a failure. The test follows the first inner
        // file, so even a total of 0 needs one inner file header.
        if (package.contentSum == header_.FileSize()) {
            valid_ = true;
            return true;
        }
    }
}

bool UpgradeFile::ReadInnerContent(BufferedReader& reader, PackageRead& package, InnerRead& inner) {
    unsigned char* const piece = package.piece.get();
    std::uint64_t handedToDisk = 0;
    for (unsigned int remaining = inner.size; remaining > 0;) {
        const unsigned int want = remaining < kPieceSize ? remaining : kPieceSize;
        // May deliver less than want, so the loop counts down by what arrived. A result of 0 is
        // the end of the input while content is still owed, and fails like a read error.
        const ssize_t got = reader.ReadAvailable(piece, want);
        if (got <= 0)
            return FailShort("Unable to read bytes", got, inner.end - remaining, inner.expected);
        const auto length = static_cast<unsigned int>(got);
        // Whole pieces straight to the digests: the package is the largest
        // thing fwinstall reads, and its check should cost little more
        // than the digests.
        inner.md5.Update(piece, length);
        if (package.wantWhole) package.whole.Update(piece, length);
        if (inner.out && !WriteFully(inner.out.get(), piece, length)) {
            // Saved before reset closes the descriptor. Dropping out stops further writes, but
            // reading goes on: a full disk must not keep the package's digests from being
            // completed.
            const int error = errno;
            inner.out.reset();
            FailExtraction("Error writing extraction file " +
                           EscapeForLog(inner.extraction->destination) + SystemError(error));
        }
        // Bounds the memory a signature can take. An oversized one is read and digested but not
        // stored, and its contentSize still tells the signature check what was there.
        if (inner.signature && inner.size <= kSignatureLength) {
            inner.evidence.signature.insert(inner.evidence.signature.end(), piece, piece + length);
        }
        remaining -= length;
        const std::uint64_t written = inner.size - remaining;
        // If 5 MiB are written and nothing was handed over yet, the range from 0 to 5 MiB goes out
        // and the next one starts at 5 MiB, so ranges neither overlap nor leave gaps.
        if (inner.out && written - handedToDisk >= kWritebackStep) {
            StartWriteback(inner.out.get(), handedToDisk, written);
            handedToDisk = written;
        }
        package.unreported += length;
        // unreported lives in PackageRead, so many small inner files add up to a report together.
        // Only content bytes count, not headers.
        if (progress_ && package.unreported >= kProgressStep) {
            progress_(package.unreported);
            package.unreported = 0;
        }
    }
    // Closed explicitly because some file systems report a write error only at close, and a
    // destructor could not pass it on.
    if (inner.out && !inner.out.close()) {
        const int error = errno;
        FailExtraction("Error writing extraction file " +
                       EscapeForLog(inner.extraction->destination) + SystemError(error));
    }
    return true;
}

bool UpgradeFile::FailShort(const char* what, ssize_t got, std::uint64_t held,
                            std::uint64_t expected) {
    // A negative got relies on errno still being that of the read, so callers must come here
    // directly. Otherwise the input simply ended, and held and expected show by how much: with end
    // at 1000 and 300 bytes remaining, held is 700.
    if (got < 0) {
        const int error = errno;
        return Fail(std::string(what) + ": " + EscapeForLog(path_) +
                    " could not be read after byte " + std::to_string(held) + SystemError(error));
    }
    return Fail(std::string(what) + ": " + EscapeForLog(path_) + " ends after " +
                std::to_string(held) + " bytes, where its headers give at least " +
                std::to_string(expected));
}

bool UpgradeFile::WantsRecord(unsigned int index) const {
    if (records_ == InnerFileRecords::kEvery) return true;
    // An inner file wanted for extraction gets a record in every mode.
    for (const Extraction& wanted : extractions_) {
        if (wanted.index == index) return true;
    }
    return false;
}

bool UpgradeFile::HasRecord(std::size_t index) const {
    return std::binary_search(recordIndices_.begin(), recordIndices_.end(), index);
}

std::size_t UpgradeFile::RecordSlot(std::size_t index) const {
    // Meaningful only for an index that HasRecord accepts. With records for 2 and 5, index 5 gives
    // slot 1; index 3 would also give slot 1, which belongs to another inner file.
    return static_cast<std::size_t>(
        std::lower_bound(recordIndices_.begin(), recordIndices_.end(), index) -
        recordIndices_.begin());
}

UniqueFd UpgradeFile::BeginExtraction(unsigned int index, const Extraction*& extraction) {
    // After the first extraction error no further file is created, since all of them will be
    // removed anyway.
    if (!extractionError_.empty()) return UniqueFd();
    for (const Extraction& wanted : extractions_) {
        if (wanted.index != index) continue;
        UniqueFd out;
        if (!upgrader::utils::CreateAnew(wanted.destination, wanted.mode,
                                         upgrader::utils::anew::kFreshFile, out)) {
            const int error = errno;
            FailExtraction("Couldn't open extraction file " + EscapeForLog(wanted.destination) +
                           SystemError(error));
            return UniqueFd();
        }
        // Noted only once the file has been created, so RemoveExtracted does not unlink a path
        // whose creation failed.
        written_.push_back(wanted.destination);
        extraction = &wanted;
        return out;
    }
    return UniqueFd();
}

void UpgradeFile::FailExtraction(const std::string& message) {
    // Keeps the first message, which names the cause; later ones may be mere consequences.
    if (extractionError_.empty()) extractionError_ = message;
}

void UpgradeFile::FinishExtractions(bool parsed) {
    if (parsed && extractionError_.empty()) {
        for (const Extraction& wanted : extractions_) {
            // Can be judged only after a complete parse, when the number of inner files is final.
            // With 3 inner files, a wanted index of 3 is out of range.
            if (wanted.index >= innerFileCount_) {
                FailExtraction("Invalid offset");
                break;
            }
        }
    }
    extracted_ = parsed && extractionError_.empty();
    if (!extracted_) RemoveExtracted();
}

void UpgradeFile::RemoveExtracted() {
    for (const std::string& destination : written_) ::unlink(destination.c_str());
    // Emptied so that a second call cannot unlink files created later under the same names.
    written_.clear();
}

namespace {

// Removes an extraction's destination unless the extraction is kept: every
// way out of a failed extraction leaves nothing behind.
class RemoveUnlessKept {
public:
    // Holds a reference, so the string must outlive the guard. Copying is disabled because a copy
    // that was not kept would delete the file the other one had kept.
    explicit RemoveUnlessKept(const std::string& path) : path_(path) {}
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() {
        if (!kept_) ::unlink(path_.c_str());
    }
    void Keep() { kept_ = true; }

private:
    const std::string& path_;
    bool kept_ = false;
};

}  // namespace

bool UpgradeFile::ExtractFile(unsigned int index, const std::string& destination) {
    // The index must lie within the package and also have a record, because the offset and the
    // digest used below come from it.
    if (index >= innerFileCount_ || !HasRecord(index)) return Fail("Invalid offset");
    const InnerFileInformation& info = Inner(index).Information();

    UniqueFd package(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package) {
        const int error = errno;
        return Fail("Couldn't open upgrade file " + EscapeForLog(path_) + SystemError(error));
    }
    if (::lseek(package.get(), static_cast<off_t>(ContentOffset(index)), SEEK_SET) ==
        static_cast<off_t>(-1)) {
        const int error = errno;
        return Fail("Unable to find internal file in " + EscapeForLog(path_) + SystemError(error));
    }
    UniqueFd out;
    if (!upgrader::utils::CreateAnew(destination, 0755, upgrader::utils::anew::kFreshFile, out)) {
        const int error = errno;
        return Fail("Couldn't open extraction file " + EscapeForLog(destination) +
                    SystemError(error));
    }
    // Set up only after the creation succeeded, so the earlier returns leave whatever is at
    // destination alone.
    RemoveUnlessKept made(destination);

    // The content is digested again as it is copied: a package replaced or
    // changed since ParseFile checked it must never be extracted.
    Md5Digest md5;
    // Seeded from the header kept by the parse, not from the file as it is now, so the final
    // comparison ties the copied content to what was checked then.
    md5.Update(info.RawHeader().data(), kDigestedHeaderBytes);
    BufferedReader reader(package.get());
    unsigned char piece[kExtractPieceSize];
    // Content of 2500 bytes is copied as 1024, 1024 and 452. An empty inner file skips the loop
    // and still has its digest compared.
    for (unsigned int remaining = info.FileSize(); remaining > 0;) {
        const unsigned int want = remaining < kExtractPieceSize ? remaining : kExtractPieceSize;
        const ssize_t got = reader.Read(piece, want);
        if (got <= 0) return Fail("Error reading internal file to extract");
        const auto length = static_cast<std::size_t>(got);
        if (!WriteFully(out.get(), piece, length)) {
            const int error = errno;
            return Fail("Error writing extraction file " + EscapeForLog(destination) +
                        SystemError(error));
        }
        md5.Update(piece, length);
        remaining -= static_cast<unsigned int>(length);
    }

    const Md5Digest::Bytes digest = md5.Finish();
    if (!info.ValidateMD5Hash(digest.data(), digest.size())) {
        return Fail("Inner file " + std::to_string(index) + " of " + EscapeForLog(path_) +
                    " no longer matches its checked digest");
    }
    // The close has to succeed before Keep, so that a write error reported this late still removes
    // the file.
    if (!out.close()) {
        const int error = errno;
        return Fail("Error writing extraction file " + EscapeForLog(destination) +
                    SystemError(error));
    }
    made.Keep();
    return true;
}

}  // namespace vorn::upgradeFile
