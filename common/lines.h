// Line reading that accepts "\n", "\r", "\r\n" and "\n\r" as one terminator.
#pragma once

#include <istream>
#include <string>

namespace vorn::upgrader::utils {

// Skips NUL bytes at the start of the line, then reads up to and including a
// terminator; line holds the text without it. At end of input without a
// terminator the characters taken are given back to the stream, line is
// emptied and the result is false.
bool read_line(std::istream& in, std::string& line);

// As read_line, but a last line without a terminator is returned too (true);
// false only when nothing is left.
bool read_line_until_eof(std::istream& in, std::string& line);

}  // namespace vorn::upgrader::utils
