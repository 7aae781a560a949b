// JSON text for the machine-readable reports (docs/json.md): one writer, so
// that every report escapes the same way and keeps its keys in the order the
// code writes them.
//
// Strings are byte strings. Valid UTF-8 passes unchanged except for the
// characters JSON or a terminal cannot show as they are: the quotation mark
// and backslash (\" and \\), the controls U+0000-U+001F (\b \f \n \r \t, the
// others \u00XX), U+007F and U+0080-U+009F (\u00XX), and U+2028/U+2029.
// Every byte that is not part of a valid UTF-8 sequence (overlong forms and
// encoded surrogates included) becomes the lone surrogate \udcXX, XX its
// value in lower-case hex: no valid text decodes to a lone surrogate, so the
// original bytes come back exactly (Python: s.encode("utf-8",
// "surrogateescape")).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::upgrader::utils::json {

// The quoted JSON string for bytes, escaped as above.
std::string Quote(const std::string& bytes);

// The reports' form of a binary value (an extended attribute's): "0x" and
// two lower-case hex digits per byte.
std::string HexValue(const std::string& bytes);

// Builds one JSON document, indented by two spaces per level. The calls must
// nest as JSON does (a Key before every value inside an object); the writer
// does not check this.
class Writer {
public:
    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(const std::string& name);
    Writer& String(const std::string& value);
    Writer& String(const char* value) { return String(std::string(value)); }
    // null when the value is absent.
    Writer& String(const std::optional<std::string>& value);
    Writer& Number(std::int64_t value);
    Writer& Number(std::uint64_t value);
    Writer& Number(unsigned int value) { return Number(static_cast<std::uint64_t>(value)); }
    Writer& Number(int value) { return Number(static_cast<std::int64_t>(value)); }
    Writer& Bool(bool value);
    Writer& Null();

    // The document with a final newline.
    std::string Text() const { return text_ + "\n"; }

private:
    void BeforeValue();
    void Open(char bracket);
    void Close(char bracket);
    void NewLine();

    std::string text_;
    // One entry per open object or array: whether it holds an element yet.
    std::vector<bool> filled_;
    bool afterKey_ = false;
};

}  // namespace vorn::upgrader::utils::json
