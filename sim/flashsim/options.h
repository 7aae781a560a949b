// Command-line parsing shared by the simulated tools: GNU getopt_long, as the
// real tools use it (options may follow the positional words), but every
// option the simulator does not know is refused.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace flashsim {

struct OptionSpec {
    const char* longName;  // may be nullptr
    char code;             // the short letter; also the key in Parsed::values
    bool hasArg;
    bool hasShort = true;  // false: long form only (code is just the key)
};

struct Parsed {
    std::map<char, std::string> values;
    std::vector<std::string> positional;
    bool Has(char code) const { return values.count(code) != 0; }
    const std::string& Get(char code) const { return values.at(code); }
};

Parsed ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

}  // namespace flashsim
