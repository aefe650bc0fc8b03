#pragma once
// Character and string helpers shared by parsers and report writers.
//
// Reentrant, no allocation.

#include <cstddef>
#include <cstdint>

// '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' 10-15: true with out set. Anything
// else is false and leaves out unchanged.
bool hex_to_uint8(uint8_t ch, uint8_t &out);

// The same mapping without validation: any other character gives ch - '0'.
uint8_t char_to_hex(char ch);

// Copies min(strlen(src), n) bytes of src to dst, plus the terminating zero
// when that is fewer than n; with a source of n or more characters no
// terminator is written. Returns the number of characters copied.
size_t strncpy_noterm(char *dst, const char *src, size_t n);
