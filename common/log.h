// The upgrade log that both programs append to, and the system log helpers.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace vorn::upgrader::utils {

// Appends one line "<date> <time> - <message>\n" to /tmp/upgrade_log with a
// single write in append mode (the file is created 0666 less umask when
// missing). True when the whole line was written. Logging is best effort:
// callers carry on whatever it returns, so the result is not [[nodiscard]].
// Writes nothing to the system log.
bool LogToUpgradeLog(const std::string& message);

// The file LogToUpgradeLog appends to: /tmp/upgrade_log. It is defined alone
// in upgrade_log_path.cpp so that unit test programs can link their own
// definition, pointing into their temporary directory, in its place.
const char* UpgradeLogPath();

// The line LogToUpgradeLog writes for a given local time: year unpadded,
// month two digits, day unpadded, "HH:MM:SS", " - ", message, "\n".
// 5 March 2024 14:07:09 gives "2024035 14:07:09 - <message>\n".
std::string FormatUpgradeLogLine(const std::tm& localTime, const std::string& message);

// Appends an already formatted line to the log file at logPath, as
// LogToUpgradeLog does for /tmp/upgrade_log: O_APPEND, one write call.
bool AppendToLogFile(const std::string& logPath, const std::string& line);

// syslog(priority, "%s\n", message) with the process defaults (no identity
// or facility set). message carries no trailing newline.
void LogToSystemLog(int priority, const std::string& message);

// The same text to the system log (as LogToSystemLog) and to the upgrade log.
void LogToBoth(int priority, const std::string& message);

// While one lives, LogToUpgradeLog and LogToSystemLog hand their messages to
// its sink instead of writing them (the innermost one when they nest). For
// the read-only check, which must leave no trace on the device: the
// operations it shares with the upgrade run keep their own lines, and none
// of them reaches a log. Single-threaded, like the programs.
class LogDiversion {
public:
    using Sink = std::function<void(const std::string& message)>;
    explicit LogDiversion(Sink sink);
    ~LogDiversion();
    LogDiversion(const LogDiversion&) = delete;
    LogDiversion& operator=(const LogDiversion&) = delete;

    // Read by the log functions.
    Sink sink;

private:
    LogDiversion* previous_;
};

// A value from outside (a manifest, a package, the board) made safe to put
// inside a log line. A backslash is doubled; newline, carriage return and tab
// become backslash-n, -r and -t; every other byte below 0x20, and 0x7f,
// becomes backslash-x and two lower-case hex digits. Other bytes pass
// unchanged, so an escaped value can neither end a line nor forge one.
std::string EscapeForLog(const std::string& value);

}  // namespace vorn::upgrader::utils
