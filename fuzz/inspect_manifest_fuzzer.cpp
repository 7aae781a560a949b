// fwpack inspect on damaged manifest databases: mutated SQLite files that
// keep the file signature, so that inspect takes them for a manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/fwpack/commands.h"

namespace {
constexpr char kSqliteSignature[16] = "SQLite format 3";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorn::fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vorn::fuzz::MemoryFile file("manifest");
    std::vector<std::uint8_t> db(data, data + size);
    if (db.size() < sizeof(kSqliteSignature)) db.resize(sizeof(kSqliteSignature));
    std::memcpy(db.data(), kSqliteSignature, sizeof(kSqliteSignature));
    file.Set(db.data(), db.size());
    const int status = vorn::fwpack::InspectCommand({file.Path()});
    if (status != vorn::fwpack::kExitOk && status != vorn::fwpack::kExitFailure) std::abort();
    return 0;
}
