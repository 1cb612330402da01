// Hex text to bytes and back, for tables of known answers.
#pragma once

#include <stdexcept>
#include <string>

// Converts between hex text and bytes: unhex reads two digits per byte and throws on an odd
// length, hex writes lowercase pairs, and u8 views a string's bytes as unsigned.
inline std::string unhex(const std::string &h)
{
    if (h.size() % 2)
        throw std::invalid_argument("odd hex");
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const std::string &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        // High nibble first, so byte 0x3f becomes "3f".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline const unsigned char *u8(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
