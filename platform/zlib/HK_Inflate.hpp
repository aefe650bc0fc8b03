// A small inflate: decodes a deflate stream (stored, fixed and dynamic
// Huffman blocks), optionally wrapped as gzip or zlib, in one call from a
// whole input buffer into a whole output buffer. It is what the chip uses
// to unpack the built-in compressed files (the chip build has no zlib);
// on the chip the zlib calls the firmware makes (inflateInit2, inflate
// with Z_FINISH, inflateEnd) are answered by it (HK_ZlibInflateArm.cpp).
//
// The code tables come from the heap for the call's duration. No window
// beyond the output buffer, no streaming: the output buffer must
// hold the whole result. Bad input of any kind is an error, never a read or
// write outside the two buffers.
#pragma once

#include <cstddef>
#include <cstdint>

enum class HK_InflateWrap : uint8_t {
    RAW,  // bare deflate data
    ZLIB, // 2-byte header, Adler-32 trailer
    GZIP, // gzip member header, CRC-32 and length trailer
};

enum class HK_InflateResult : uint8_t {
    OK,          // the stream ended and its trailer checked out
    DATA_ERROR,  // malformed header, block, code or check value
    INPUT_ENDED, // the input ran out before the stream's end
    OUTPUT_FULL, // the output buffer cannot hold the result
    NO_MEMORY,   // no heap for the code tables (about 2.2 KB)
};

struct HK_InflateOutcome {
    HK_InflateResult result;
    size_t in_used; // input bytes consumed (through the trailer on OK)
    size_t out_len; // output bytes written
};

HK_InflateOutcome hk_inflate(HK_InflateWrap wrap, const uint8_t *in, size_t in_len, uint8_t *out,
                             size_t out_cap);

// CRC-32 (the gzip and zip polynomial, reflected 0xEDB88320), continued
// from crc (0 to start).
uint32_t hk_inflate_crc32(uint32_t crc, const uint8_t *p, size_t len);
