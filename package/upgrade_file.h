// The upgrade package reader: a 128-byte package header followed by inner
// files (128-byte inner header + content), every integer big-endian, checked
// by MD5 digests. fwinstall parses the package once and copies single inner
// files out of it; the host tool uses the same reader to inspect packages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/buffered_reader.h"
#include "common/handles.h"

namespace vorn::upgradeFile {

inline constexpr unsigned int kHeaderSize = 128;
inline constexpr unsigned int kDigestLength = 16;
// Bytes 0..111 of both header kinds are covered by their digest at 112.
inline constexpr unsigned int kDigestedHeaderBytes = 112;
inline constexpr unsigned int kLabelLength = 32;
inline constexpr unsigned int kSignatureLength = 64;
// SHA-512 of the package bytes that precede a signature inner file.
inline constexpr unsigned int kSignedDigestLength = 64;
inline constexpr char kSignatureLabelPrefix[] = "signature";
// Content is read, digested and written in pieces of this size: few enough
// write() calls that writing a 150 MiB manifest out costs little beside its
// digest, and one piece still a small part of fwinstall's memory.
inline constexpr unsigned int kPieceSize = 1024 * 1024;

inline constexpr unsigned char kPackageIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
inline constexpr unsigned char kInnerFileIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};

// Which inner file fwinstall runs as the validator and which it hands to it
// as the manifest.
inline constexpr unsigned int kValidatorInnerFile = 2;
inline constexpr unsigned int kManifestInnerFile = 3;

// What fwinstall takes for a package, and fwpack checks a new one against: a
// name that begins with kPackageNamePrefix, a size above
// kSmallestAcceptedPackage, and a path (folder, "/", name) of at most
// kLongestPackagePath characters, as longer ones are cut.
inline constexpr char kPackageNamePrefix[] = "ud";
inline constexpr std::uint64_t kSmallestAcceptedPackage = 26214400;
inline constexpr std::size_t kLongestPackagePath = 31;

// Receives the reader's progress lines. The device programs leave it unset,
// so the lines go to the upgrade log; the host tool and the tests route them
// elsewhere, since the upgrade log is a fixed device path.
using LogSink = std::function<void(const std::string&)>;

// Told, now and then during ParseFile, how many more package bytes were
// read; for a progress display on the host.
using ProgressSink = std::function<void(std::uint64_t bytes)>;

// The package header record.
class UpgradeFileInformation {
public:
    UpgradeFileInformation() = default;

    // Decodes and checks a package header, writing the five header lines to
    // the log before the digest is checked. Fields decoded before a failure
    // keep their values.
    [[nodiscard]] bool ParseHeader(const unsigned char* bytes, unsigned int length);
    unsigned int HeaderSize() const { return kHeaderSize; }
    unsigned int FileSize() const { return totalContentSize_; }

    void SetLogSink(LogSink sink) { log_ = std::move(sink); }

    bool Valid() const { return valid_; }
    std::uint16_t Version() const { return version_; }
    const std::string& UpgradeName() const { return upgradeName_; }
    const std::string& ReleaseName() const { return releaseName_; }
    const std::string& FileDate() const { return fileDate_; }
    std::uint32_t UpgradeID() const { return upgradeId_; }
    const std::string& AuxiliaryText1() const { return auxText1_; }
    const std::string& AuxiliaryText2() const { return auxText2_; }
    std::uint32_t AuxiliaryWord() const { return auxWord_; }
    const std::array<unsigned char, kDigestLength>& HeaderDigest() const { return digest_; }

private:
    void Log(const std::string& line) const;

    bool valid_ = false;
    std::uint16_t version_ = 0;
    std::string upgradeName_;
    std::string releaseName_;
    std::string fileDate_;
    std::uint32_t upgradeId_ = 0;
    std::string auxText1_;
    std::string auxText2_;
    std::uint32_t auxWord_ = 0;
    std::uint32_t totalContentSize_ = 0;
    std::array<unsigned char, kDigestLength> digest_{};
    std::string errorText_;
    LogSink log_;
};

// The inner file header record.
class InnerFileInformation {
public:
    InnerFileInformation() = default;

    // Checks the form of an inner file header; the digest itself is checked
    // by the package parse, which sees the content.
    [[nodiscard]] bool ParseHeader(const unsigned char* bytes, unsigned int length);
    unsigned int FileSize() const { return contentSize_; }
    [[nodiscard]] bool ValidateMD5Hash(const unsigned char* digest, unsigned int length) const;

    std::uint32_t InnerWord1() const { return word1_; }
    std::uint32_t InnerWord2() const { return word2_; }
    // All 32 label bytes, NUL bytes included.
    const std::string& Label() const { return label_; }
    const std::array<unsigned char, kDigestLength>& InnerDigest() const { return digest_; }
    // The header bytes as parsed; extraction digests them again with the content.
    const std::array<unsigned char, kHeaderSize>& RawHeader() const { return raw_; }

private:
    std::uint32_t word1_ = 0;
    std::uint32_t word2_ = 0;
    std::uint32_t contentSize_ = 0;
    std::string label_;
    std::array<unsigned char, kDigestLength> digest_{};
    std::array<unsigned char, kHeaderSize> raw_{};
    std::string errorText_;
};

// One inner file of a package.
class InnerFile {
public:
    [[nodiscard]] bool ParseHeader(const unsigned char* bytes, unsigned int length) {
        return info_.ParseHeader(bytes, length);
    }
    unsigned int FileSize() const { return info_.FileSize(); }
    [[nodiscard]] bool ValidateMD5Hash(const unsigned char* digest, unsigned int length) const {
        return info_.ValidateMD5Hash(digest, length);
    }
    const InnerFileInformation& Information() const { return info_; }

private:
    InnerFileInformation info_;
};

// What the parse saw of a signature inner file: the SHA-512 of every package
// byte before its header and its content, both taken in the same pass that
// checked the MD5 digests, so that the signature check judges exactly the
// bytes that were parsed.
struct SignatureEvidence {
    unsigned int index = 0;
    std::array<unsigned char, kSignedDigestLength> signedDigest{};
    bool digestTaken = false;              // false when the parse was told to skip the SHA-512
    std::vector<unsigned char> signature;  // the content, when it is at most 64 bytes
    unsigned int contentSize = 0;
};

// An inner file that ParseFile writes out while it reads the package.
struct Extraction {
    unsigned int index = 0;
    std::string destination;
    mode_t mode = 0755;  // less the umask
};

// Which inner file records a parse keeps. A package may hold any number of
// inner files; the device keeps only the records it uses, so that its memory
// stays the same whatever the number.
enum class InnerFileRecords {
    kEvery,   // one record per inner file, for a tool that lists them all
    kNeeded,  // only those of the inner files SetExtractions names
};

// The package reader: construct, ParseFile once, ExtractFile per wanted inner
// file, ErrorMessage after any failure. The package is open only inside
// ParseFile and ExtractFile.
//
// fwinstall instead names its inner files with SetExtractions before the
// parse: the one read of the package then checks and writes them at once, so
// the bytes written are exactly the bytes digested (and, with a signature,
// signed). Nothing written stays behind a failed parse.
class UpgradeFile {
public:
    UpgradeFile() = default;
    explicit UpgradeFile(const std::string& path) : path_(path) {}
    UpgradeFile(const UpgradeFile&) = delete;
    UpgradeFile& operator=(const UpgradeFile&) = delete;

    [[nodiscard]] bool ParseFile(const std::string& path);
    [[nodiscard]] bool ParseFile() { return ParseFile(std::string()); }
    // ParseFile on a descriptor open for reading, from its current offset,
    // read once front to back (a pipe will do); Path() only names it in
    // messages. fd stays the caller's.
    [[nodiscard]] bool ParseDescriptor(int fd);
    // Copies an accepted inner file's content to destination (created 0755
    // less umask). The content is digested again as it is copied; when it no
    // longer matches the digest checked by ParseFile the extraction fails.
    // Every failure after the destination was created removes it again.
    [[nodiscard]] bool ExtractFile(unsigned int index, const std::string& destination);
    bool Valid() const { return valid_; }
    const std::string& ErrorMessage() const { return errorMessage_; }

    // The inner files the next ParseFile writes out, in ascending index
    // order. Each destination is made new (CreateAnew with anew::kFreshFile: a
    // file, link or node at the name is removed, no link followed) when its inner file's content
    // begins. After a failed parse every destination it made is removed
    // again. After a successful one, Extracted() tells whether all were
    // written whole; if not, ExtractionError() says why (with the texts of
    // ExtractFile, "Invalid offset" for an inner file the package lacks),
    // no destination is left, and the first failure ends the writing (later
    // inner files are still checked, but not written).
    void SetExtractions(std::vector<Extraction> extractions) {
        extractions_ = std::move(extractions);
    }
    bool Extracted() const { return extracted_; }
    const std::string& ExtractionError() const { return extractionError_; }
    // Removes every destination the last parse made, e.g. when the package
    // then fails its signature check.
    void RemoveExtracted();

    void SetLogSink(LogSink sink);
    void SetProgressSink(ProgressSink sink) { progress_ = std::move(sink); }
    // Whether the next ParseFile takes the SHA-512 a signature check needs
    // (the default). A caller that will not check the signature skips that
    // work; the signature found is then recorded without its digest and
    // never verifies.
    void SetSignatureDigestWanted(bool wanted) { signatureDigestWanted_ = wanted; }
    // kEvery unless told otherwise.
    void SetInnerFileRecords(InnerFileRecords which) { records_ = which; }

    const std::string& Path() const { return path_; }
    const UpgradeFileInformation& Header() const { return header_; }
    // Inner files accepted by the last parse, whether their records were kept or not.
    std::size_t InnerFileCount() const { return innerFileCount_; }
    // Whether the record of accepted inner file `index` was kept (always,
    // with kEvery).
    bool HasRecord(std::size_t index) const;
    // Only for an index whose record was kept.
    const InnerFile& Inner(std::size_t index) const { return *innerFiles_[RecordSlot(index)]; }
    // 64 bits wide so that a package near 4 GiB cannot wrap an offset.
    std::uint64_t ContentOffset(std::size_t index) const {
        return contentOffsets_[RecordSlot(index)];
    }
    // The last accepted inner file whose label starts with "signature", if
    // any; the earlier ones are not kept.
    const SignatureEvidence* Signature() const {
        return signatures_.empty() ? nullptr : &signatures_.back();
    }

private:
    [[nodiscard]] bool Fail(const std::string& message);
    void Log(const std::string& line) const;
    [[nodiscard]] bool ParseInnerFiles(upgrader::utils::BufferedReader& reader,
                                       const unsigned char* packageHeader);
    // What the read of the inner files carries from one to the next, and
    // one inner file as it is read (upgrade_file.cpp).
    struct PackageRead;
    struct InnerRead;
    // The content of one inner file, piece by piece into its digests, its
    // extraction and its signature evidence.
    [[nodiscard]] bool ReadInnerContent(upgrader::utils::BufferedReader& reader,
                                        PackageRead& package, InnerRead& inner);
    void Reset();
    [[nodiscard]] bool ParseOpened(int fd);
    [[nodiscard]] bool ParseAll(upgrader::utils::BufferedReader& reader);
    // The destination for inner file `index`, when one is wanted and no
    // earlier extraction failed; an invalid fd otherwise.
    upgrader::utils::UniqueFd BeginExtraction(unsigned int index, const Extraction*& extraction);
    void FailExtraction(const std::string& message);
    // Where the record of inner file `index` is kept; the index is its own
    // slot with kEvery.
    std::size_t RecordSlot(std::size_t index) const;
    bool WantsRecord(unsigned int index) const;
    // The message of a package that ends early, or whose read fails, after
    // `held` bytes, where its headers give at least `expected`.
    [[nodiscard]] bool FailShort(const char* what, ssize_t got, std::uint64_t held,
                                 std::uint64_t expected);
    // Settles the extractions once the parse has ended with `parsed`.
    void FinishExtractions(bool parsed);

    std::string path_;
    UpgradeFileInformation header_;
    // Parallel: the index, content offset and record of each kept inner file,
    // in ascending index order.
    std::vector<std::size_t> recordIndices_;
    std::vector<std::uint64_t> contentOffsets_;
    std::vector<std::unique_ptr<InnerFile>> innerFiles_;
    std::size_t innerFileCount_ = 0;
    InnerFileRecords records_ = InnerFileRecords::kEvery;
    std::vector<SignatureEvidence> signatures_;
    std::vector<Extraction> extractions_;
    std::vector<std::string> written_;  // destinations the last parse made
    std::string extractionError_;
    bool extracted_ = false;
    bool valid_ = false;
    bool signatureDigestWanted_ = true;
    std::string errorMessage_;
    LogSink log_;
    ProgressSink progress_;
};

}  // namespace vorn::upgradeFile
