#pragma once

// ASCII letters to lower case, every other byte as it is. Protocol bytes follow no locale,
// and the library's tolower() is a call per byte.
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}
