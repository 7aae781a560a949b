// fwpack inspect on odd manifest databases: made from SQL text (mutated dumps
// of the seed manifests) or from mutated database files, then written out as
// the file inspect reads, through the sealed read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/sql_database.h"
#include "tools/fwpack/commands.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorn::fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorn::upgrader::utils::SqliteDb db;
    std::vector<std::uint8_t> bytes;
    if (!vorn::fuzz::BuildDatabase(data, size, db) ||
        !vorn::fuzz::SerializeDatabase(db.get(), bytes))
        return 0;
    // An empty database serializes to nothing; inspect then judges an empty file.
    const int status = vorn::fwpack::InspectCommand(
        {vorn::fuzz::ScratchFile("manifest.db", bytes)});
    if (status != vorn::fwpack::kExitOk && status != vorn::fwpack::kExitFailure) std::abort();
    return 0;
}
