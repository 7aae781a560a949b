// What earlier releases shipped that a new tree no longer has: read from
// their manifests for fwpack manifest --previous.
#pragma once

#include <string>
#include <vector>

#include "manifest/writer.h"
#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

// Each entry that one of the manifests at previous holds (its own rows, and
// the rows of its own dropped table) and the tree does not, in the form that
// release shipped it; one row per distinct form, in path order. No mount
// point (of mountPoints, the tree's or an earlier manifest's) and nothing
// below one, nothing below an entry of the tree that is no directory (the
// new entry takes its place, nothing can lie below it).
[[nodiscard]] bool ReadDroppedEntries(const std::vector<std::string>& previous, const Tree& tree,
                                      const std::vector<std::string>& mountPoints,
                                      std::vector<manifest::DroppedEntry>& dropped,
                                      std::string& error);

}  // namespace vorn::fwpack
