// The sealed read and the whole-manifest check on odd manifest databases
// (SQL text or mutated database files, see sql_database.h), written out as
// the file rootcheck opens and read as rootcheck reads it: the sealed open,
// extension detection and the check. The verdict keeps its contract: a
// refused or rejected manifest gives one log line of printable text, a
// sound one leaves problem untouched, the same verdict every time and by
// either entry point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/sql_database.h"
#include "manifest/check.h"
#include "manifest/open.h"
#include "manifest/schema.h"

namespace {

bool OneLogLine(const std::string& text) {
    if (text.empty()) return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorn::upgrader::utils::SqliteDb built;
    std::vector<std::uint8_t> bytes;
    if (!vorn::fuzz::BuildDatabase(data, size, built) ||
        !vorn::fuzz::SerializeDatabase(built.get(), bytes)) {
        return 0;
    }
    built.reset();
    const std::string path = vorn::fuzz::ScratchFile("filesystem.db", bytes);

    vorn::upgrader::utils::SqliteDb db;
    std::string refused;
    if (!vorn::manifest::OpenManifest(path, db, refused)) {
        if (!OneLogLine(refused)) std::abort();
        return 0;
    }
    vorn::manifest::Extensions extensions;
    if (!vorn::manifest::DetectExtensions(db.get(), extensions)) return 0;
    const std::string untouched = "untouched";
    std::string problem = untouched;
    const bool sound = vorn::manifest::CheckManifest(db.get(), extensions, problem);
    if (sound ? problem != untouched : !OneLogLine(problem)) std::abort();

    std::string again = untouched;
    if (vorn::manifest::CheckManifestDatabase(db.get(), again) != sound || again != problem)
        std::abort();
    return 0;
}
