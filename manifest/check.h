// The whole-manifest check: a manifest is judged as a whole before anything
// on the device changes, so that a row no validator pass could handle safely
// ends the run with nothing touched. docs/manifest.md lists the rules.
#pragma once

#include <sqlite3.h>

#include <string>

#include "manifest/schema.h"

namespace vorn::manifest {

// True when every row of the manifest keeps the rules of the format (and of
// the extension, as extensions says it is in effect). False with problem set
// to one log line that names the first offending row and the rule it breaks,
// outside values escaped; a query that fails is a problem too, with SQLite's
// message. problem is left unchanged when the manifest is sound. Reads each
// table once and never the file contents.
[[nodiscard]] bool CheckManifest(sqlite3* db, const Extensions& extensions, std::string& problem);

// DetectExtensions, then CheckManifest with what it found.
[[nodiscard]] bool CheckManifestDatabase(sqlite3* db, std::string& problem);

// The same for the database file at path, opened read-only (for writers
// that check what they made before putting it in place).
[[nodiscard]] bool CheckManifestFile(const std::string& path, std::string& problem);

}  // namespace vorn::manifest
