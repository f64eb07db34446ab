// Bytes shown as text: hexadecimal digits, and outside text (a package's
// header, a file name) made into one plain line for a log. Header-only, so
// that the build's key program on this machine uses the same forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexo::upgrader::utils {

// Two lowercase hexadecimal digits per byte, in order.
inline std::string Hex(const uint8_t* bytes, size_t count) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
    return Hex(bytes.data(), N);
}

// The text as one line that cannot pass for another: printable ASCII stays,
// a backslash is doubled, a line feed, carriage return and tab become \n, \r
// and \t, and every other byte is \xNN. A log entry made of it never starts
// a line of its own.
inline std::string LogText(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte >= 0x20 && byte < 0x7F) {
            shown.push_back(c);
        } else {
            shown += "\\x" + Hex(&byte, 1);
        }
    }
    return shown;
}

}  // namespace vexo::upgrader::utils
