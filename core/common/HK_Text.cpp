/*
 * Converts hex digits to values and copies length-bounded strings, with the unchecked digit
 * conversion built on the checked one.
 */
#include "core/common/HK_Text.hpp"

bool hex_to_uint8(uint8_t ch, uint8_t &out)
{
    if (ch >= '0' && ch <= '9') {
        out = static_cast<uint8_t>(ch - '0');
        return true;
    }
    if (ch >= 'A' && ch <= 'F') {
        out = static_cast<uint8_t>(ch - 'A' + 10);
        return true;
    }
    if (ch >= 'a' && ch <= 'f') {
        out = static_cast<uint8_t>(ch - 'a' + 10);
        return true;
    }
    return false;
}

uint8_t char_to_hex(char ch)
{
    // The fallback is stored first because hex_to_uint8 leaves value alone when it rejects ch: 'G'
    // (71) gives 71 - 48 = 23.
    uint8_t value = static_cast<uint8_t>(ch - '0');
    hex_to_uint8(static_cast<uint8_t>(ch), value);
    return value;
}

size_t strncpy_noterm(char *dst, const char *src, size_t n)
{
    size_t len = 0;
    while (len < n && src[len] != '\0') {
        len++;
    }
    for (size_t i = 0; i < len; i++) {
        dst[i] = src[i];
    }
    if (len < n) {
        dst[len] = '\0';
    }
    return len;
}
