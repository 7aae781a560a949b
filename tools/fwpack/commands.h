// The subcommands of the host tool and the small argument parser they share.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/handles.h"
#include "tools/fwpack/openssl_handles.h"

namespace vorn::fwpack {

// Exit statuses: 0 done, 1 the work failed, 2 the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Arguments {
    std::map<std::string, std::string> values;  // "--name" -> value
    std::set<std::string> flags;                // "--name" given without value
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>>
        lists;  // repeatable "--name": every value, in order

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::string Value(const std::string& name, const std::string& fallback = std::string()) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// Accepts "--name value", "--name=value" and, for flags, "--name"; "-o" is
// "--output". Unknown options and missing values are errors; so is a value
// option given twice, except one of repeatableOptions.
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& words,
                                  const std::set<std::string>& valueOptions,
                                  const std::set<std::string>& flagOptions, Arguments& out,
                                  std::string& error,
                                  const std::set<std::string>& repeatableOptions = {});

// Each subcommand prints its own errors ("fwpack: error: ...") and returns
// an exit status.
int ManifestCommand(const std::vector<std::string>& words);
int PackageCommand(const std::vector<std::string>& words);
int InspectCommand(const std::vector<std::string>& words);
int DiffCommand(const std::vector<std::string>& words);
int KeygenCommand(const std::vector<std::string>& words);

// "fwpack: error: <text>" on standard error; returns kExitFailure.
int Fail(const std::string& text);
int UsageError(const std::string& text);

// Reads a passphrase: the first line of the file.
[[nodiscard]] bool ReadPassphrase(const std::string& path, std::string& passphrase,
                                  std::string& error);

// Loads an Ed25519 private key from a PEM file, decrypting it with the
// passphrase when it is encrypted.
[[nodiscard]] bool LoadPrivateKey(const std::string& path, const std::string& passphrase,
                                  upgrader::utils::EvpPkey& key, std::string& error);

}  // namespace vorn::fwpack
