// The whole-manifest check on odd manifest databases (SQL text or mutated
// database files, see sql_database.h): extension detection and the check
// run on them as rootcheck runs them, and the verdict keeps its contract: a
// sound manifest leaves problem untouched, a rejected one gives one log line
// of printable text, the same verdict every time and by either entry point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/sql_database.h"
#include "manifest/check.h"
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
    vorn::upgrader::utils::SqliteDb db;
    if (!vorn::fuzz::BuildDatabase(data, size, db)) return 0;

    vorn::manifest::Extensions extensions;
    if (!vorn::manifest::DetectExtensions(db.get(), extensions)) return 0;
    const std::string untouched = "untouched";
    std::string problem = untouched;
    const bool sound = vorn::manifest::CheckManifest(db.get(), extensions, problem);
    if (sound ? problem != untouched : !OneLogLine(problem)) std::abort();

    std::string again = untouched;
    if (vorn::manifest::CheckManifestDatabase(db.get(), again) != sound || again != problem) std::abort();
    return 0;
}
