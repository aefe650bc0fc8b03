// The chip's inflate against the distribution's zlib: streams that zlib's
// deflate makes (every block type, every wrapper) come back exactly, and
// damaged or truncated ones are refused without writing past the output.
#include "platform/zlib/HK_Inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's windowBits for each wrapper.
int window_bits(HK_InflateWrap wrap)
{
    // The magnitude 15 asks for a window of 2^15 = 32768 bytes; the sign and an added 16 choose
    // the wrapper: -15 is bare deflate, 15 a zlib header and Adler-32, 31 = 15 + 16 a gzip header
    // and CRC-32.
    switch (wrap) {
    case HK_InflateWrap::RAW:
        return -15;
    case HK_InflateWrap::ZLIB:
        return 15;
    case HK_InflateWrap::GZIP:
        return 31;
    }
    return 15;
}

// Compresses in a single deflate call, so the output buffer must hold the whole stream from the
// start. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes zlib_deflate(const Bytes &in, HK_InflateWrap wrap, int level, int strategy)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits(wrap), 8, strategy), Z_OK);
    // The bound depends on the wrapper and level, so it is asked for after deflateInit2. With less
    // room, Z_FINISH would return Z_OK instead of Z_STREAM_END.
    Bytes out(deflateBound(&zs, uLong(in.size())) + 16);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Deterministic test data.
Bytes pseudo_random(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed;
    for (uint8_t &v : b) {
        // The multiplication wraps modulo 2^32 by design. The top byte is taken because the low
        // bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        v = uint8_t(x >> 24);
    }
    return b;
}

// Compressible but not simply periodic: words has 77 characters, so steps of 7 alone would repeat
// every 11 bytes; i / 13 shifts the walk by one every 13 bytes. For example i = 13 gives (91 + 1)
// % 77 = 15.
Bytes text(size_t n)
{
    const std::string words =
        "the quick brown fox jumps over the lazy dog while the boat holds its heading ";
    Bytes b;
    for (size_t i = 0; b.size() < n; i++) {
        b.push_back(uint8_t(words[(i * 7 + i / 13) % words.size()]));
    }
    return b;
}

constexpr uint8_t GUARD = 0xA5;
// A short overrun lands in memory the vector still owns and is reported by run, rather than
// corrupting the heap.
constexpr size_t GUARD_BYTES = 64;

// Runs hk_inflate into a buffer of cap bytes followed by guard bytes and
// checks that nothing past cap was written.
HK_InflateOutcome run(HK_InflateWrap wrap, const Bytes &packed, size_t cap, Bytes &out)
{
    out.assign(cap + GUARD_BYTES, GUARD);
    const HK_InflateOutcome o = hk_inflate(wrap, packed.data(), packed.size(), out.data(), cap);
    for (size_t i = cap; i < out.size(); i++) {
        EXPECT_EQ(out[i], GUARD) << "written past the output buffer at " << i;
    }
    // An out_len above cap is cut to cap, so guard bytes never reach a caller's comparison with
    // the expected data.
    out.resize(o.out_len <= cap ? o.out_len : cap);
    return o;
}

} // namespace

// Each data set goes through each mode and wrapper, 6 * 6 * 3 = 108 streams. The capacity is
// exactly the data size, 0 for the empty set, so a decoder that wants spare room fails here.
TEST(Inflate, ReproducesWhatZlibCompressed)
{
    struct Data {
        const char *name;
        Bytes bytes;
    };
    // Longer than the 65535 bytes one stored block can hold, so level 0 needs several blocks, and
    // longer than the 32768-byte window.
    Bytes zeros(70000, 0);
    Bytes mixed = text(5000);
    const Bytes noise = pseudo_random(3000, 7);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const Data datas[] = {
        {"empty", {}},         {"one byte", {0x42}},
        {"text", text(20000)}, {"noise", pseudo_random(10000, 1)},
        {"zeros", zeros},      {"mixed", mixed},
    };
    struct Mode {
        const char *name;
        int level;
        int strategy;
    };
    // Z_FIXED rules out dynamic code tables, Z_HUFFMAN_ONLY emits no matches, and Z_RLE keeps
    // matches to distance 1, where the copy reads bytes it has just written.
    const Mode modes[] = {
        {"stored", 0, Z_DEFAULT_STRATEGY},   {"fast", 1, Z_DEFAULT_STRATEGY},
        {"best", 9, Z_DEFAULT_STRATEGY},     {"fixed codes", 6, Z_FIXED},
        {"huffman only", 6, Z_HUFFMAN_ONLY}, {"run lengths", 6, Z_RLE},
    };
    const HK_InflateWrap wraps[] = {HK_InflateWrap::RAW, HK_InflateWrap::ZLIB,
                                    HK_InflateWrap::GZIP};
    for (const Data &d : datas) {
        for (const Mode &m : modes) {
            for (HK_InflateWrap w : wraps) {
                const Bytes packed = zlib_deflate(d.bytes, w, m.level, m.strategy);
                Bytes out;
                const HK_InflateOutcome o = run(w, packed, d.bytes.size(), out);
                const std::string what =
                    std::string(d.name) + ", " + m.name + ", wrap " + std::to_string(int(w));
                EXPECT_EQ(o.result, HK_InflateResult::OK) << what;
                // The count has to include the wrapper's trailer, not just the deflate blocks.
                EXPECT_EQ(o.in_used, packed.size()) << what;
                EXPECT_EQ(out, d.bytes) << what;
            }
        }
    }
}

TEST(Inflate, GzipHeaderFieldsAreSkipped)
{
    // A gzip member with an extra field, a name, a comment and a header
    // CRC, as gzip writes them (zlib's deflateSetHeader).
    const Bytes data = text(3000);
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header h{};
    // One subfield: two identifier bytes, the length 2 with its low byte first, then two bytes of
    // data.
    Bytef extra[] = {'H', 'K', 2, 0, 1, 2};
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.name = reinterpret_cast<Bytef *>(const_cast<char *>("params.txt"));
    h.comment = reinterpret_cast<Bytef *>(const_cast<char *>("defaults"));
    h.hcrc = 1;
    // Must come after deflateInit2 and before the first deflate call. zlib keeps the pointer, so h
    // and the buffers it names have to live until the header is written.
    ASSERT_EQ(deflateSetHeader(&zs, &h), Z_OK);
    Bytes packed(deflateBound(&zs, uLong(data.size())) + 64);
    zs.next_in = const_cast<Bytef *>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = packed.data();
    zs.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    packed.resize(zs.total_out);
    deflateEnd(&zs);

    Bytes out;
    const HK_InflateOutcome o = run(HK_InflateWrap::GZIP, packed, data.size(), out);
    EXPECT_EQ(o.result, HK_InflateResult::OK);
    EXPECT_EQ(out, data);
}

// One byte short of the capacity that the round-trip test shows to be enough. Level 0 reaches the
// limit while copying stored bytes, level 6 while decoding compressed blocks.
TEST(Inflate, OutputTooSmallIsRefused)
{
    const Bytes data = text(4000);
    for (int level : {0, 6}) {
        const Bytes packed = zlib_deflate(data, HK_InflateWrap::GZIP, level, Z_DEFAULT_STRATEGY);
        Bytes out;
        const HK_InflateOutcome o = run(HK_InflateWrap::GZIP, packed, data.size() - 1, out);
        EXPECT_EQ(o.result, HK_InflateResult::OUTPUT_FULL) << "level " << level;
    }
}

TEST(Inflate, EveryTruncationIsRefused)
{
    const Bytes data = text(600);
    for (HK_InflateWrap w : {HK_InflateWrap::RAW, HK_InflateWrap::ZLIB, HK_InflateWrap::GZIP}) {
        const Bytes packed = zlib_deflate(data, w, 9, Z_DEFAULT_STRATEGY);
        // Late cuts fall in the zlib or gzip trailer, when all the data may already be out; the
        // result must still not be OK. The capacity is the full size, so lack of room cannot be
        // the cause.
        for (size_t cut = 0; cut < packed.size(); cut++) {
            const Bytes part(packed.begin(), packed.begin() + long(cut));
            Bytes out;
            const HK_InflateOutcome o = run(w, part, data.size(), out);
            EXPECT_NE(o.result, HK_InflateResult::OK) << "wrap " << int(w) << " cut at " << cut;
        }
    }
}

TEST(Inflate, DamagedStreamsNeverPassAsGood)
{
    // Every single-bit change of a small gzip member: either refused, or
    // (in header bytes nothing checks, such as the time stamp) the very
    // same data.
    const Bytes data = text(300);
    const Bytes packed = zlib_deflate(data, HK_InflateWrap::GZIP, 9, Z_DEFAULT_STRATEGY);
    for (size_t bit = 0; bit < packed.size() * 8; bit++) {
        Bytes bad = packed;
        // Bit 83, for example, is byte 10, mask 0x08: the first byte after the 10-byte gzip
        // header.
        bad[bit / 8] ^= uint8_t(1u << (bit % 8));
        Bytes out;
        const HK_InflateOutcome o = run(HK_InflateWrap::GZIP, bad, data.size(), out);
        if (o.result == HK_InflateResult::OK) {
            EXPECT_EQ(out, data) << "bit " << bit;
        }
    }
}

TEST(Inflate, MalformedHeadersAndBlocks)
{
    struct Case {
        const char *what;
        HK_InflateWrap wrap;
        Bytes packed;
        HK_InflateResult expected;
    };
    // The wrapped cases carry the empty fixed block 3, 0 and no trailer, so DATA_ERROR has to come
    // from the header, before the input runs out. 0x789D is 30877 = 31 * 996 + 1, not the multiple
    // of 31 zlib requires; 0x78BB is 30907 = 31 * 997, which passes that check and leaves the
    // dictionary flag 0x20 as the reason. The stored block has length 0x0005, whose complement is
    // 0xFFFA, but gives 0xFEFA.
    const Case cases[] = {
        {"not gzip magic",
         HK_InflateWrap::GZIP,
         {0x1F, 0x8C, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0},
         HK_InflateResult::DATA_ERROR},
        {"gzip method not deflate",
         HK_InflateWrap::GZIP,
         {0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 3, 3, 0},
         HK_InflateResult::DATA_ERROR},
        {"zlib header check",
         HK_InflateWrap::ZLIB,
         {0x78, 0x9D, 3, 0},
         HK_InflateResult::DATA_ERROR},
        {"zlib preset dictionary",
         HK_InflateWrap::ZLIB,
         {0x78, 0xBB, 3, 0},
         HK_InflateResult::DATA_ERROR},
        // Block type 3 does not exist.
        {"reserved block type", HK_InflateWrap::RAW, {0x07}, HK_InflateResult::DATA_ERROR},
        // A stored block whose length and its complement disagree.
        {"stored length check",
         HK_InflateWrap::RAW,
         {0x01, 0x05, 0x00, 0xFA, 0xFE, 'a', 'b', 'c', 'd', 'e'},
         HK_InflateResult::DATA_ERROR},
        // Fixed codes: 'a', then a match of length 3 at distance 2 (only
        // one byte is out), end of block: bits 1,01 | 10010001 | 0000001 |
        // 00001 | 0000000, packed from the low bit of each byte.
        {"distance before the start",
         HK_InflateWrap::RAW,
         {0x4B, 0x04, 0x42, 0x00},
         HK_InflateResult::DATA_ERROR},
        {"nothing", HK_InflateWrap::RAW, {}, HK_InflateResult::INPUT_ENDED},
    };
    for (const Case &c : cases) {
        Bytes out;
        // No case can fill 64 bytes, so OUTPUT_FULL never hides the expected result.
        const HK_InflateOutcome o = run(c.wrap, c.packed, 64, out);
        EXPECT_EQ(o.result, c.expected) << c.what;
    }
}

TEST(Inflate, Crc32MatchesZlib)
{
    const Bytes cases[] = {{}, {0}, text(1), text(1000), pseudo_random(4096, 3)};
    for (const Bytes &b : cases) {
        EXPECT_EQ(hk_inflate_crc32(0, b.data(), b.size()),
                  uint32_t(crc32(0, b.data(), uInt(b.size()))))
            << b.size() << " bytes";
    }
    // Continued over two pieces.
    const Bytes b = text(777);
    // The first piece's result is the second's starting value, 300 + 477 = 777 bytes, so the
    // function must take and return the finished CRC, as zlib's crc32 does.
    EXPECT_EQ(hk_inflate_crc32(hk_inflate_crc32(0, b.data(), 300), b.data() + 300, 477),
              uint32_t(crc32(0, b.data(), uInt(b.size()))));
}
