// Records what the library sends to the system log. A test program that
// includes this links with -Wl,--wrap=syslog, so the library's syslog calls
// land here instead of the machine's system log.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn::test {

struct SyslogLine {
    int priority;
    std::string text;  // the formatted message
};

inline std::vector<SyslogLine>& CapturedSyslog() {
    static std::vector<SyslogLine> lines;
    return lines;
}

}  // namespace vorn::test

// Defined here, not inline: include this header in one file of the program.
// Kept by "used": the link-time optimiser sees no caller, since the linker
// turns the calls to syslog into calls of the wrapper only after it.
extern "C" __attribute__((used)) void __wrap_syslog(int priority, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    vorn::test::CapturedSyslog().push_back({priority, buffer});
}
