#include "common/lines.h"

#include <utility>

namespace vorn::upgrader::utils {

namespace {

using Traits = std::istream::traits_type;

// Takes the partner of a two-character terminator ("\r\n", "\n\r") when it
// follows.
void TakeIfNext(std::istream& in, char partner) {
    if (in.peek() == Traits::to_int_type(partner)) in.get();
}

// Puts the characters of an unterminated line back so that the caller (or
// read_line_until_eof) can still read them.
void GiveBack(std::istream& in, std::streamoff count) {
    in.clear();
    if (count == 0) return;
    if (!in.seekg(-count, std::ios::cur)) {
        in.clear();
        for (std::streamoff i = 0; i < count && in.unget(); ++i) {
        }
        in.clear();
    }
}

}  // namespace

bool read_line(std::istream& in, std::string& line) {
    while (in.good() && in.peek() == 0) in.get();
    line.clear();
    std::streamoff taken = 0;
    for (;;) {
        const Traits::int_type c = in.get();
        if (Traits::eq_int_type(c, Traits::eof())) {
            GiveBack(in, taken);
            line.clear();
            return false;
        }
        ++taken;
        const char ch = Traits::to_char_type(c);
        if (ch == '\n') {
            TakeIfNext(in, '\r');
            return true;
        }
        if (ch == '\r') {
            TakeIfNext(in, '\n');
            return true;
        }
        line += ch;
    }
}

bool read_line_until_eof(std::istream& in, std::string& line) {
    if (read_line(in, line)) return true;
    if (Traits::eq_int_type(in.peek(), Traits::eof())) return false;
    std::string rest;
    char buffer[1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        rest.append(buffer, static_cast<size_t>(in.gcount()));
    }
    line = std::move(rest);
    return true;
}

}  // namespace vorn::upgrader::utils
