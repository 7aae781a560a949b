#include "common/log.h"

#include <fcntl.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "common/handles.h"

namespace vorn::upgrader::utils {

namespace {

LogDiversion* activeDiversion = nullptr;

// True when a diversion took the message.
bool Diverted(const std::string& message) {
    if (activeDiversion == nullptr) return false;
    // A diversion with an empty sink still takes the message, which silences logging altogether.
    if (activeDiversion->sink) activeDiversion->sink(message);
    return true;
}

}  // namespace

LogDiversion::LogDiversion(Sink taker) : sink(std::move(taker)), previous_(activeDiversion) {
    activeDiversion = this;
}

LogDiversion::~LogDiversion() { activeDiversion = previous_; }

std::string FormatUpgradeLogLine(const std::tm& localTime, const std::string& message) {
    // The day is deliberately unpadded while the month is padded: the
    // existing logs on devices have this form and tools read them.
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(stamp, sizeof stamp, "%d%02d%d %02d:%02d:%02d - ", localTime.tm_year + 1900,
                  localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                  localTime.tm_sec);
    std::string line(stamp);
    line += message;
    line += '\n';
    return line;
}

bool AppendToLogFile(const std::string& logPath, const std::string& line) {
    UniqueFd fd(
        ::open(logPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return false;
    // One write per line: with O_APPEND two programs writing at once never
    // interleave inside a line.
    const ssize_t written = ::write(fd.get(), line.data(), line.size());
    return written >= 0 && static_cast<size_t>(written) == line.size();
}

// A diverted message counts as logged, so the result is true although the file was not touched.
bool LogToUpgradeLog(const std::string& message) {
    if (Diverted(message)) return true;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return false;
    return AppendToLogFile(UpgradeLogPath(), FormatUpgradeLogLine(local, message));
}

// The message is an argument and not the format string, so percent signs in it are printed as they
// stand.
void LogToSystemLog(int priority, const std::string& message) {
    if (Diverted(message)) return;
    ::syslog(priority, "%s\n", message.c_str());
}

// Under a diversion the sink receives the message twice, once from each call.
void LogToBoth(int priority, const std::string& message) {
    LogToSystemLog(priority, message);
    LogToUpgradeLog(message);
}

std::string EscapeForLog(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        // With a signed char, bytes of 0x80 and above would compare below 0x20 and be escaped; the
        // cast lets UTF-8 text through.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    escaped += "\\x";
                    escaped += kHex[byte >> 4];
                    escaped += kHex[byte & 0xf];
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

}  // namespace vorn::upgrader::utils
