/*
 * Turns command-line words into LogToUpgradeLog calls and their outcome into an exit status.
 * ProbeMain picks the mode by the first argument and the argument count, and whatever it does not
 * recognise ends in the usage text. A failed call does not stop a run: the remaining messages are
 * still sent.
 */
#include "sim/probe/probe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"

namespace vorn::sim {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Usage() {
    std::fputs("usage: vornprobe log MESSAGE... | vornprobe log-many COUNT PREFIX\n", stderr);
    return kUsage;
}

int LogEach(int count, char** messages) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        if (!upgrader::utils::LogToUpgradeLog(messages[i])) status = kFailed;
    }
    return status;
}

// Overflow shows up only in errno, hence the reset; the end checks reject empty text and trailing
// characters such as "12x". On failure count is untouched.
bool ParseCount(const char* text, unsigned long& count) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    count = value;
    return true;
}

int LogMany(const char* countText, const std::string& prefix) {
    unsigned long count = 0;
    if (!ParseCount(countText, count)) return Usage();
    int status = 0;
    for (unsigned long i = 0; i < count; ++i) {
        if (!upgrader::utils::LogToUpgradeLog(prefix + " " + std::to_string(i))) status = kFailed;
    }
    return status;
}

}  // namespace

int ProbeMain(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "log") == 0) return LogEach(argc - 2, argv + 2);
    if (argc == 4 && std::strcmp(argv[1], "log-many") == 0) return LogMany(argv[2], argv[3]);
    return Usage();
}

}  // namespace vorn::sim
