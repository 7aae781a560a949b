// Runs the release-line-1.8 cleanup on the device it is started on; for the
// sandbox tests only. "list" prints the legacy files, then the directories,
// one a line, so that a test can compare them with its own inventory.
#include <cstdio>
#include <cstring>

#include "common/legacy_cleanup.h"

namespace {

constexpr char kRemoveCommand[] = "rm -rf ";

int List() {
    for (const char* file : vorn::upgrader::utils::kLegacyFiles) std::printf("file %s\n", file);
    for (const char* command : vorn::upgrader::utils::kLegacyDirectoryCommands) {
        if (std::strncmp(command, kRemoveCommand, sizeof kRemoveCommand - 1) != 0) return 2;
        std::printf("dir %s\n", command + sizeof kRemoveCommand - 1);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) return List();
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [list]\n", argv[0]);
        return 2;
    }
    return vorn::upgrader::utils::Post1_9UpgradeCleanup() ? 0 : 1;
}
