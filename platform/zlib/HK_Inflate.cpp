// Inflate after the deflate format's description: blocks of stored bytes
// or of Huffman codes (canonical, lengths up to 15 bits) for literals,
// lengths and distances. Codes are decoded bit by bit against the count of
// codes of each length, which needs no tables beyond the symbol order.
#include "platform/zlib/HK_Inflate.hpp"

#include <cstdlib>
#include <initializer_list>

namespace {

constexpr unsigned MAX_BITS = 15;
constexpr unsigned MAX_LITLEN_CODES = 288;
constexpr unsigned MAX_DIST_CODES = 30;
constexpr unsigned FIXED_LITLEN_CODES = 288;

// A canonical code in two lists: count[len] is the number of symbols with len-bit codes, and
// symbol holds the used symbols sorted by code length, then by value. count[0] counts unused
// symbols and plays no part in decoding.
struct Huffman {
    uint16_t count[MAX_BITS + 1];
    uint16_t symbol[MAX_LITLEN_CODES];
};

// The code tables of one block: kept off the caller's stack (threads with
// small stacks unpack files too) and out of static memory (two threads may
// unpack at once).
struct Work {
    Huffman lit;
    Huffman dist;
    Huffman lencode;
    uint8_t lengths[MAX_LITLEN_CODES + MAX_DIST_CODES];
};

// Holds one decoding run. bits keeps the bit_count bits loaded from the input but not yet used,
// lowest first. in_ended stays set once the input has run out, so a caller may take several values
// and check it once. in_pos never passes in_len, nor out_pos out_cap, which keeps the
// remaining-space subtractions from wrapping.
struct State {
    Work *work;
    const uint8_t *in;
    size_t in_len;
    size_t in_pos;
    uint32_t bits;
    unsigned bit_count;
    bool in_ended;
    uint8_t *out;
    size_t out_cap;
    size_t out_pos;
};

// The next n bits (n <= 16), least significant first.
uint32_t take_bits(State &s, unsigned n)
{
    // Bytes are loaded only as needed, so fewer than 8 bits are left over after each successful
    // call; stored and the trailer code rely on that when they drop the buffer.
    while (s.bit_count < n) {
        if (s.in_pos >= s.in_len) {
            s.in_ended = true;
            return 0;
        }
        s.bits |= uint32_t(s.in[s.in_pos++]) << s.bit_count;
        s.bit_count += 8;
    }
    const uint32_t v = s.bits & ((1u << n) - 1u);
    s.bits >>= n;
    s.bit_count -= n;
    return v;
}

// Builds the code from the lengths of n symbols. False for an
// over-subscribed set of lengths; an incomplete one is allowed (a stream
// may use a single distance code) and fails only when a missing code is
// met.
bool build(Huffman &h, const uint8_t *lengths, unsigned n)
{
    for (uint16_t &c : h.count) {
        c = 0;
    }
    for (unsigned i = 0; i < n; i++) {
        h.count[lengths[i]]++;
    }
    // left is the number of free codes at each length: it doubles with each bit and loses the
    // codes assigned. Three 1-bit codes give 2 - 3 = -1, over-subscribed; lengths 1, 2, 2 give 1
    // and then 0, an exactly full code.
    int left = 1;
    for (unsigned len = 1; len <= MAX_BITS; len++) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) {
            return false;
        }
    }
    // offs[len] is where the symbols of that length start in symbol. Lengths 1, 2, 2 give offs[1]
    // = 0 and offs[2] = 1, so symbol becomes 0, 1, 2. Going through i in order keeps equal lengths
    // sorted by value, as canonical codes need.
    uint16_t offs[MAX_BITS + 1];
    offs[1] = 0;
    for (unsigned len = 1; len < MAX_BITS; len++) {
        offs[len + 1] = uint16_t(offs[len] + h.count[len]);
    }
    for (unsigned i = 0; i < n; i++) {
        if (lengths[i] != 0) {
            h.symbol[offs[lengths[i]]++] = uint16_t(i);
        }
    }
    return true;
}

// The next symbol, or -1 for a code the table does not have.
int decode(State &s, const Huffman &h)
{
    // first is the lowest code of the current length and index the place of its symbol. With
    // lengths 1, 2, 2 the bits 1, 0 miss at length 1 (1 - 1 is not below 0); then first = 2, index
    // = 1 and code = 2 match at length 2, giving symbol[1 + 0] = 1.
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= MAX_BITS; len++) {
        code |= int(take_bits(s, 1));
        if (s.in_ended) {
            return -1;
        }
        const int count = h.count[len];
        if (code - count < first) {
            return h.symbol[index + (code - first)];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

HK_InflateResult codes(State &s, const Huffman &lit, const Huffman &dist)
{
    for (;;) {
        const int sym = decode(s, lit);
        if (sym < 0) {
            return s.in_ended ? HK_InflateResult::INPUT_ENDED : HK_InflateResult::DATA_ERROR;
        }
        if (sym < 256) {
            if (s.out_pos >= s.out_cap) {
                return HK_InflateResult::OUTPUT_FULL;
            }
            s.out[s.out_pos++] = uint8_t(sym);
            continue;
        }
        if (sym == 256) {
            return HK_InflateResult::OK;
        }
        // Symbols 286 and 287 exist in the fixed code but stand for no length; they arrive here as
        // 29 and 30.
        const unsigned li = unsigned(sym - 257);
        if (li >= 29) {
            return HK_InflateResult::DATA_ERROR;
        }
        // Symbol 269 has base 19 and 2 extra bits, so extra value 3 gives length 22. If the input
        // ends in these bits, in_ended makes the decode below return -1, so no separate check is
        // needed.
        const size_t len = LENGTH_BASE[li] + take_bits(s, LENGTH_EXTRA[li]);
        const int dsym = decode(s, dist);
        if (dsym < 0 || dsym >= 30) {
            return s.in_ended ? HK_InflateResult::INPUT_ENDED : HK_InflateResult::DATA_ERROR;
        }
        const size_t d = DIST_BASE[dsym] + take_bits(s, DIST_EXTRA[dsym]);
        if (s.in_ended) {
            return HK_InflateResult::INPUT_ENDED;
        }
        if (d > s.out_pos) {
            return HK_InflateResult::DATA_ERROR;
        }
        if (len > s.out_cap - s.out_pos) {
            return HK_InflateResult::OUTPUT_FULL;
        }
        // One byte at a time and forwards, as the source may overlap bytes written by this same
        // loop: with d = 1 and len = 5 the last byte is repeated five times. memcpy or a backward
        // copy would break this.
        for (size_t i = 0; i < len; i++) {
            s.out[s.out_pos] = s.out[s.out_pos - d];
            s.out_pos++;
        }
    }
}

HK_InflateResult stored(State &s)
{
    // Stored data starts at a byte boundary; the up to 7 bits left in the buffer are padding.
    s.bits = 0;
    s.bit_count = 0;
    if (s.in_len - s.in_pos < 4) {
        return HK_InflateResult::INPUT_ENDED;
    }
    const uint8_t *p = s.in + s.in_pos;
    const size_t len = size_t(p[0]) | (size_t(p[1]) << 8);
    const size_t nlen = size_t(p[2]) | (size_t(p[3]) << 8);
    // The second word is the complement of the first: length 5 comes as 05 00 FA FF. The mask
    // drops the high bits that ~ sets in a wider size_t.
    if (len != (~nlen & 0xFFFFu)) {
        return HK_InflateResult::DATA_ERROR;
    }
    s.in_pos += 4;
    if (s.in_len - s.in_pos < len) {
        return HK_InflateResult::INPUT_ENDED;
    }
    if (s.out_cap - s.out_pos < len) {
        return HK_InflateResult::OUTPUT_FULL;
    }
    for (size_t i = 0; i < len; i++) {
        s.out[s.out_pos++] = s.in[s.in_pos++];
    }
    return HK_InflateResult::OK;
}

HK_InflateResult fixed(State &s)
{
    Work &w = *s.work;
    for (unsigned i = 0; i < FIXED_LITLEN_CODES; i++) {
        w.lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    }
    (void)build(w.lit, w.lengths, FIXED_LITLEN_CODES);
    // build keeps no pointer to lengths, so the same array serves for the distances. The 30 codes
    // leave two 5-bit patterns unused, for which decode returns -1.
    for (unsigned i = 0; i < MAX_DIST_CODES; i++) {
        w.lengths[i] = 5;
    }
    (void)build(w.dist, w.lengths, MAX_DIST_CODES);
    return codes(s, w.lit, w.dist);
}

HK_InflateResult dynamic(State &s)
{
    static const uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    // The fields allow nlen 257 to 288, ndist 1 to 32 and ncode 4 to 19; the first two can exceed
    // the symbols the format has and are checked below.
    const unsigned nlen = take_bits(s, 5) + 257;
    const unsigned ndist = take_bits(s, 5) + 1;
    const unsigned ncode = take_bits(s, 4) + 4;
    if (s.in_ended) {
        return HK_InflateResult::INPUT_ENDED;
    }
    if (nlen > 286 || ndist > MAX_DIST_CODES) {
        return HK_InflateResult::DATA_ERROR;
    }
    Work &w = *s.work;
    uint8_t *lengths = w.lengths;
    for (unsigned i = 0; i < MAX_LITLEN_CODES + MAX_DIST_CODES; i++) {
        lengths[i] = 0;
    }
    for (unsigned i = 0; i < ncode; i++) {
        lengths[ORDER[i]] = uint8_t(take_bits(s, 3));
    }
    Huffman &lencode = w.lencode;
    if (s.in_ended) {
        return HK_InflateResult::INPUT_ENDED;
    }
    if (!build(lencode, lengths, 19)) {
        return HK_InflateResult::DATA_ERROR;
    }
    // Literal and distance lengths form one run, so a repeat may cross from the first table into
    // the second. lencode is already built, so its 19 source lengths can be overwritten.
    unsigned index = 0;
    while (index < nlen + ndist) {
        const int sym = decode(s, lencode);
        if (sym < 0) {
            return s.in_ended ? HK_InflateResult::INPUT_ENDED : HK_InflateResult::DATA_ERROR;
        }
        if (sym < 16) {
            lengths[index++] = uint8_t(sym);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat = 0;
        // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
        // 138. At the very start 16 has no length to repeat.
        if (sym == 16) {
            if (index == 0) {
                return HK_InflateResult::DATA_ERROR;
            }
            value = lengths[index - 1];
            repeat = 3 + take_bits(s, 2);
        } else if (sym == 17) {
            repeat = 3 + take_bits(s, 3);
        } else {
            repeat = 11 + take_bits(s, 7);
        }
        if (s.in_ended) {
            return HK_InflateResult::INPUT_ENDED;
        }
        if (index + repeat > nlen + ndist) {
            return HK_InflateResult::DATA_ERROR;
        }
        while (repeat-- > 0) {
            lengths[index++] = value;
        }
    }
    if (lengths[256] == 0) {
        return HK_InflateResult::DATA_ERROR; // no end-of-block code
    }
    if (!build(w.lit, lengths, nlen) || !build(w.dist, lengths + nlen, ndist)) {
        return HK_InflateResult::DATA_ERROR;
    }
    return codes(s, w.lit, w.dist);
}

HK_InflateResult blocks(State &s)
{
    for (;;) {
        const uint32_t last = take_bits(s, 1);
        const uint32_t type = take_bits(s, 2);
        if (s.in_ended) {
            return HK_InflateResult::INPUT_ENDED;
        }
        // Block type 3 is reserved and keeps this initial error.
        HK_InflateResult r = HK_InflateResult::DATA_ERROR;
        if (type == 0) {
            r = stored(s);
        } else if (type == 1) {
            r = fixed(s);
        } else if (type == 2) {
            r = dynamic(s);
        }
        if (r != HK_InflateResult::OK || last != 0) {
            return r;
        }
    }
}

uint32_t read_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint32_t adler32(const uint8_t *p, size_t len)
{
    uint32_t a = 1;
    uint32_t b = 0;
    for (size_t i = 0; i < len; i++) {
        // Reducing at every byte keeps both sums below 65521, so they cannot overflow. The single
        // byte 97 gives a = b = 98, result 0x00620062; empty input gives 1.
        a = (a + p[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

// Skips the gzip member header; false when it is not one.
HK_InflateResult gzip_header(State &s)
{
    const uint8_t *p = s.in;
    const size_t n = s.in_len;
    if (n < 10) {
        return HK_InflateResult::INPUT_ENDED;
    }
    if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & 0xE0) != 0) {
        return HK_InflateResult::DATA_ERROR;
    }
    const uint8_t flags = p[3];
    size_t pos = 10;
    if ((flags & 0x04) != 0) { // extra field
        if (n - pos < 2) {
            return HK_InflateResult::INPUT_ENDED;
        }
        const size_t xlen = size_t(p[pos]) | (size_t(p[pos + 1]) << 8);
        pos += 2;
        if (n - pos < xlen) {
            return HK_InflateResult::INPUT_ENDED;
        }
        pos += xlen;
    }
    for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) { // name, comment
        if ((flags & bit) == 0) {
            continue;
        }
        // Both fields end with a zero byte; reaching the end of the input before it means the
        // header is cut short.
        while (pos < n && p[pos] != 0) {
            pos++;
        }
        if (pos >= n) {
            return HK_InflateResult::INPUT_ENDED;
        }
        pos++;
    }
    if ((flags & 0x02) != 0) { // header CRC
        if (n - pos < 2) {
            return HK_InflateResult::INPUT_ENDED;
        }
        pos += 2;
    }
    s.in_pos = pos;
    return HK_InflateResult::OK;
}

} // namespace

// Works through each byte in two 4-bit steps, low half first, with a 16-entry table. The
// inversions at both ends let a caller continue: pass 0 first, then the result so far with the
// next piece. An empty piece returns crc unchanged.
uint32_t hk_inflate_crc32(uint32_t crc, const uint8_t *p, size_t len)
{
    static const uint32_t NIBBLE[16] = {
        0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
        0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
        0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
    };
    crc = ~crc;
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        crc = (crc >> 4) ^ NIBBLE[crc & 15];
        crc = (crc >> 4) ^ NIBBLE[crc & 15];
    }
    return ~crc;
}

HK_InflateOutcome hk_inflate(HK_InflateWrap wrap, const uint8_t *in, size_t in_len, uint8_t *out,
                             size_t out_cap)
{
    State s{};
    // About 2 KB, freed at the single exit below; failures after this check set r instead of
    // returning, so the block is not leaked.
    s.work = static_cast<Work *>(malloc(sizeof(Work)));
    if (s.work == nullptr) {
        return HK_InflateOutcome{HK_InflateResult::NO_MEMORY, 0, 0};
    }
    s.in = in;
    s.in_len = in_len;
    s.out = out;
    s.out_cap = out_cap;
    HK_InflateResult r = HK_InflateResult::OK;
    if (wrap == HK_InflateWrap::GZIP) {
        r = gzip_header(s);
    } else if (wrap == HK_InflateWrap::ZLIB) {
        // The two header bytes need method 8 in the low half, a window code up to 7, no preset
        // dictionary, and a big-endian value divisible by 31: 0x78 0x9C is 30876 = 31 * 996.
        if (in_len < 2) {
            r = HK_InflateResult::INPUT_ENDED;
        } else if ((in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 ||
                   ((uint32_t(in[0]) << 8) | in[1]) % 31 != 0 || (in[1] & 0x20) != 0) {
            r = HK_InflateResult::DATA_ERROR;
        } else {
            s.in_pos = 2;
        }
    }
    if (r == HK_InflateResult::OK) {
        r = blocks(s);
    }
    if (r == HK_InflateResult::OK && wrap != HK_InflateWrap::RAW) {
        // The trailer starts at the next whole byte.
        s.bits = 0;
        s.bit_count = 0;
        // gzip ends with a CRC-32 and the output length, 4 bytes each, low byte first; zlib ends
        // with an Adler-32 alone, high byte first.
        const size_t need = wrap == HK_InflateWrap::GZIP ? 8 : 4;
        if (s.in_len - s.in_pos < need) {
            r = HK_InflateResult::INPUT_ENDED;
        } else if (wrap == HK_InflateWrap::GZIP) {
            const uint8_t *t = s.in + s.in_pos;
            if (read_le32(t) != hk_inflate_crc32(0, out, s.out_pos) ||
                read_le32(t + 4) != uint32_t(s.out_pos)) {
                r = HK_InflateResult::DATA_ERROR;
            }
            s.in_pos += need;
        } else {
            const uint8_t *t = s.in + s.in_pos;
            const uint32_t want =
                (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
            if (want != adler32(out, s.out_pos)) {
                r = HK_InflateResult::DATA_ERROR;
            }
            s.in_pos += need;
        }
    }
    free(s.work);
    // The positions are filled in on failure as well, telling how far input and output got.
    return HK_InflateOutcome{r, s.in_pos, s.out_pos};
}
