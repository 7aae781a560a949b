// An open directory stream, closed when it goes out of scope.
#pragma once

#include <dirent.h>

#include <memory>

namespace vorn::upgrader {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace vorn::upgrader
