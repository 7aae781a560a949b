/*
 * Turns byte strings and values into indented JSON text. Quote decodes its input one UTF-8
 * sequence at a time and either copies the sequence, escapes its code point or escapes a single
 * undecodable byte. Writer appends to one string and keeps two pieces of state: a stack with one
 * flag per open container, and a mark that a key has just been written. Every value and key goes
 * through BeforeValue, which uses that state to place commas, line breaks and indentation.
 */
#include "common/json.h"

#include <cstdio>

namespace vorn::upgrader::utils::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned int code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when
// the byte there starts none (RFC 3629: shortest form, no surrogates, at
// most U+10FFFF).
std::size_t ValidSequence(const std::string& text, std::size_t i, unsigned int& code) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned int minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    // Leads 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 and above would pass U+10FFFF,
    // so they fall through to 0. For C3 A9 the lead gives 3, and the next byte makes it (3 << 6) |
    // 0x29 = 0xe9.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Stops a sequence cut off by the end of the text before its missing bytes are read. The
    // subtraction relies on i being below text.size().
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xc0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3f);
    }
    // The lead byte alone cannot rule out every bad form: E0 80 80 decodes to 0, below the minimum
    // of 0x800, and F4 90 80 80 to 0x110000.
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

}  // namespace

std::string Quote(const std::string& bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned int code = 0;
        const std::size_t length = ValidSequence(bytes, i, code);
        if (length == 0) {
            AppendEscape(out, 0xdc00 | static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 ||
                    code == 0x2029) {
                    AppendEscape(out, code);
                } else {
                    out.append(bytes, i, length);
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

void Writer::NewLine() {
    text_ += '\n';
    text_.append(2 * filled_.size(), ' ');
}

// A value right after its key stays on the key's line. Otherwise, inside a container, it gets a
// comma if an element came before, then a new line. BeginObject, Key("a"), Number(1), EndObject
// gives {, then "a": 1 indented by two spaces, then } on its own line.
void Writer::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) text_ += ',';
    filled_.back() = true;
    NewLine();
}

void Writer::Open(char bracket) {
    // Must run before the push, because the comma and indentation belong to the enclosing
    // container.
    BeforeValue();
    text_ += bracket;
    filled_.push_back(false);
}

void Writer::Close(char bracket) {
    const bool filled = !filled_.empty() && filled_.back();
    // Popped before NewLine so that the closing bracket is indented like the line that opened it.
    // A container without elements skips the line break and stays {} or [].
    if (!filled_.empty()) filled_.pop_back();
    if (filled) NewLine();
    text_ += bracket;
}

Writer& Writer::BeginObject() {
    Open('{');
    return *this;
}

Writer& Writer::EndObject() {
    Close('}');
    return *this;
}

Writer& Writer::BeginArray() {
    Open('[');
    return *this;
}

Writer& Writer::EndArray() {
    Close(']');
    return *this;
}

Writer& Writer::Key(const std::string& name) {
    BeforeValue();
    text_ += Quote(name);
    text_ += ": ";
    afterKey_ = true;
    return *this;
}

Writer& Writer::String(const std::string& value) {
    BeforeValue();
    text_ += Quote(value);
    return *this;
}

Writer& Writer::String(const std::optional<std::string>& value) {
    return value ? String(*value) : Null();
}

Writer& Writer::Number(std::int64_t value) {
    BeforeValue();
    text_ += std::to_string(value);
    return *this;
}

Writer& Writer::Number(std::uint64_t value) {
    BeforeValue();
    text_ += std::to_string(value);
    return *this;
}

Writer& Writer::Bool(bool value) {
    BeforeValue();
    text_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::Null() {
    BeforeValue();
    text_ += "null";
    return *this;
}

// Bytes 0x0f and 0xa0 give "0x0fa0"; empty input gives "0x" alone.
std::string HexValue(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (const char c : bytes) {
        // Without the cast, a byte of 0x80 or more could be negative and index outside the digit
        // table.
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

}  // namespace vorn::upgrader::utils::json
