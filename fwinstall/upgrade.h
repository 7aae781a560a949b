// The upgrade sequence of fwinstall: from the package in /tmp to the outcome
// in the upgrade log, and the hand-over to the system watchdog daemon.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "fwinstall/watchdog_program.h"

namespace vorn::upgrader {

// Folder of PEM public keys that packages must be signed with. While it
// holds no key, packages are accepted on their digests alone (with a
// warning), so that devices in the field without a key still upgrade.
inline constexpr const char kTrustedPackageKeyDir[] = "/etc/vorn/package-keys";

// The program: `fwinstall <watchdog-path>`. Exit status 1 once a package
// passed its check (whatever the upgrade's outcome), otherwise 0.
int Main(int argc, char** argv);

// Looks in `directory` (ending in "/") for the first entry named ud... whose
// path, formatted "%s/%s" and cut to 31 characters, names something larger
// than 26214400 bytes (links followed). `packagePath` changes only on success.
// Each ud... entry passed over is named in the upgrade log with the reason.
[[nodiscard]] bool LocateUpgradeFile(const std::string& directory, std::string& packagePath);

// Ends the watchdog program fwinstall started as `watchdog` and every process
// it started (nothing when it was not started), deletes its file, starts the
// system watchdog daemon and returns `exitStatus`.
int FinishUpgrade(const std::string& watchdogPath, WatchdogProgram& watchdog, int exitStatus);

// Whether an entry of /tmp named `name` is a stale package at `now`: it
// begins with "ud" but not with "ud" followed by the digits of T - 1, T or
// T + 1, where T = seconds since the epoch / 1000.
bool IsStalePackageName(const std::string& name, std::time_t now);

// Removes every stale package entry directly in `directory`, recursively,
// never following a symbolic link and without any shell.
void RemoveStalePackages(const std::string& directory, std::time_t now);

}  // namespace vorn::upgrader
