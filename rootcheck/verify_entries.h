// rootcheck --verify, the tree: each entry the validation passes listed,
// looked at once more, read only, to say how it differs; and what this
// release dropped that the device still has. The boot image comparison
// (verify.cpp) looks at its files through the same no-follow walk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <sqlite3.h>

#include "common/handles.h"
#include "common/safe_path.h"
#include "rootcheck/verify.h"

namespace vorn::upgrader {

class Validator;

namespace verify {

using utils::kOpenFileFlags;

// What stands at a manifest path, looked at through the no-follow walk.
struct Look {
    enum State { kAbsent, kPresent, kUnknown } state = kAbsent;
    utils::path::Walker walker;  // owns entry.parent
    utils::path::Entry entry;
    struct stat st {};
    int error = 0;  // kUnknown: why
};

// Looks at path without following links on the way or at the end.
void LookAt(const std::string& path, Look& look);

// The entry look found, opened with flags (which must not follow it).
utils::UniqueFd OpenEntry(const Look& look, int flags);

// The kind of an entry as the reports name it.
std::string KindWord(unsigned int mode);

std::string ErrorText(int error);

// Says how each entry the validator's passes listed differs; false when the
// manifest cannot be read for it.
[[nodiscard]] bool DescribeEntries(sqlite3* db, Validator& validator, VerifyReport& report);

// What the release dropped and the device still has: a difference where the
// upgrade would remove it, kept where it would not. False when the manifest
// cannot be read.
[[nodiscard]] bool DescribeDroppedEntries(sqlite3* db, VerifyReport& report);

}  // namespace verify

}  // namespace vorn::upgrader
