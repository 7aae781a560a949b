// Finding a running process by the start of its command line, and stopping it.
#pragma once

namespace vorn::upgrader::utils {

// The identifier of the first process in /proc whose command line (arguments
// joined by single spaces) begins with `command`, trailing white space of
// `command` not counted; 0 when there is none or /proc cannot be read.
[[nodiscard]] int check_process(const char* command);

// Sends SIGTERM to the process check_process finds. With `wait`, probes it
// once a second for up to 11 s and sends SIGKILL when it is still there.
// Returns 0 when no process was found, otherwise the result of the last
// kill() call (-1 after a probe found the process gone). `prefix` may be null.
int kill_process(const char* command, bool wait, const char* prefix, bool verbose);

}  // namespace vorn::upgrader::utils
