// Runs the release-line-1.8 cleanup, or one of the release checks, on the
// device it is started on; for the sandbox tests only.
//   cleanup_probe             the cleanup
//   cleanup_probe list        the legacy files, then the directories, one a line
//   cleanup_probe release-1889 | release-19xx
//                             the check's own output, then "result <0|1>"
#include <cstdio>
#include <cstring>

#include "common/legacy_cleanup.h"
#include "common/release.h"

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

int PrintResult(bool (*check)(bool&)) {
    bool result = false;
    if (!check(result)) return 1;
    std::printf("result %d\n", result ? 1 : 0);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace sha1 = vorn::upgrader::utils::sha1;
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) return List();
    if (argc == 2 && std::strcmp(argv[1], "release-1889") == 0) {
        return PrintResult(sha1::ValidateVYNV1889Version);
    }
    if (argc == 2 && std::strcmp(argv[1], "release-19xx") == 0) {
        return PrintResult(sha1::ValidateVYNV19xxVersion);
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [list | release-1889 | release-19xx]\n", argv[0]);
        return 2;
    }
    return vorn::upgrader::utils::Post1_9UpgradeCleanup() ? 0 : 1;
}
