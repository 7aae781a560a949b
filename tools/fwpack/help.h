// The texts of fwpack --help, fwpack COMMAND --help and the usage shown on
// a wrong command line: one table of commands and their options, which
// man/fwpack.1 describes in the same words.
#pragma once

#include <string>

namespace vorn::fwpack {

// "usage: fwpack COMMAND [ARGS]" with every command's synopsis and summary.
std::string OverallUsage();

// The synopsis, description and options of one command; false when there
// is no such command.
[[nodiscard]] bool CommandHelp(const std::string& command, std::string& text);

// "fwpack VERSION", the project's version.
std::string VersionText();

}  // namespace vorn::fwpack
