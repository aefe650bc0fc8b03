// The serial flow modules' framers: frames fed byte by byte and in one
// burst, with noise between them, a bad end byte or checksum, and cut-off
// frames; what a failing frame leaves in the delivered one.
#include "sensors/opticalflow/HK_CXOFParser.hpp"
#include "sensors/opticalflow/HK_UPFLOWParser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> cxof_frame(int16_t x, int16_t y, uint8_t q, uint8_t end = 0xAA)
{
    return {0xFE,
            0x04,
            uint8_t(x & 0xFF),
            uint8_t((x >> 8) & 0xFF),
            uint8_t(y & 0xFF),
            uint8_t((y >> 8) & 0xFF),
            0x00,
            q,
            end};
}

// A frame with a payload of x, y, t and q and its XOR check.
std::vector<uint8_t> upflow_frame(int16_t x, int16_t y, uint32_t t_us, uint8_t q)
{
    std::vector<uint8_t> p = {uint8_t(x & 0xFF),
                              uint8_t((x >> 8) & 0xFF),
                              uint8_t(y & 0xFF),
                              uint8_t((y >> 8) & 0xFF),
                              uint8_t(t_us & 0xFF),
                              uint8_t((t_us >> 8) & 0xFF),
                              uint8_t((t_us >> 16) & 0xFF),
                              uint8_t((t_us >> 24) & 0xFF),
                              q,
                              0x00};
    uint8_t x_or = 0;
    for (uint8_t b : p) {
        x_or ^= b;
    }
    uint8_t f[14] = {0xFE, 0x0A};
    for (size_t i = 0; i < p.size(); i++) {
        f[2 + i] = p[i];
    }
    f[12] = x_or;
    f[13] = 0x55;
    return std::vector<uint8_t>(f, f + sizeof(f));
}

template <typename P> int feed(P &p, const std::vector<uint8_t> &bytes)
{
    int frames = 0;
    for (uint8_t b : bytes) {
        frames += p.feed(b) ? 1 : 0;
    }
    return frames;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        for (uint8_t b : p) {
            out.push_back(b);
        }
    }
    return out;
}

TEST(CXOFParser, FramesAreTakenOnlyBetweenHeaderAndEndByte)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int frames;
        int16_t x, y;
        uint8_t q;
    };
    const Case CASES[] = {
        {"one frame", cxof_frame(100, -200, 71), 1, 100, -200, 71},
        {"noise before the header", cat({{0x00, 0xAA, 0x13}, cxof_frame(-1, 1, 64)}), 1, -1, 1, 64},
        {"limits of int16", cxof_frame(32767, -32768, 78), 1, 32767, -32768, 78},
        {"bad end byte: dropped", cxof_frame(5, 5, 70, 0xAB), 0, 0, 0, 0},
        {"cut-off frame", {0xFE, 0x00, 0x05, 0x00}, 0, 0, 0, 0},
        {"two frames, the last held", cat({cxof_frame(1, 2, 65), cxof_frame(3, 4, 66)}), 2, 3, 4,
         66},
    };
    for (const Case &c : CASES) {
        HK_CXOFParser p;
        EXPECT_EQ(feed(p, c.bytes), c.frames) << c.what;
        if (c.frames > 0) {
            EXPECT_EQ(p.frame().x, c.x) << c.what;
            EXPECT_EQ(p.frame().y, c.y) << c.what;
            EXPECT_EQ(p.frame().quality, c.q) << c.what;
        }
    }
}

TEST(CXOFParser, AfterABadEndByteTheNextHeaderStartsAFrame)
{
    HK_CXOFParser p;
    // The rejected frame's last byte is not taken as a header: the bytes
    // of a good frame that follow directly are framed from its own 0xFE.
    EXPECT_EQ(feed(p, cxof_frame(9, 9, 70, 0xFE)), 0);
    EXPECT_EQ(p.rejected(), 1U);
    EXPECT_EQ(feed(p, cxof_frame(7, -7, 72)), 1);
    EXPECT_EQ(p.frame().x, 7);
    // A header inside the eight bytes is data: the frame it sits in ends
    // with its own ninth byte.
    EXPECT_EQ(feed(p, {0xFE, 0xFE, 0x01, 0x00, 0x02, 0x00, 0x00, 0x40, 0xAA}), 1);
    EXPECT_EQ(p.frame().x, 1);
    EXPECT_EQ(p.frame().y, 2);
}

TEST(UPFLOWParser, TheModulesVectorDecodes)
{
    const std::vector<uint8_t> v = {0xFE, 0x0A, 0x64, 0x00, 0x00, 0x00, 0x10,
                                    0x27, 0x00, 0x00, 0xC8, 0x00, 0x9B, 0x55};
    // Byte by byte, and again built by the helper (its XOR agrees).
    HK_UPFLOWParser p;
    EXPECT_EQ(feed(p, v), 1);
    EXPECT_EQ(p.frame().flow_x, 100);
    EXPECT_EQ(p.frame().flow_y, 0);
    EXPECT_EQ(p.frame().integration_timespan_us, 10000U);
    EXPECT_EQ(p.frame().quality, 200);
    EXPECT_EQ(upflow_frame(100, 0, 10000, 200), v);
}

TEST(UPFLOWParser, AFailingFrameLeavesTheDeliveredOneAlone)
{
    const std::vector<uint8_t> good = upflow_frame(-300, 400, 20000, 150);
    std::vector<uint8_t> bad_check = upflow_frame(11, 22, 33, 44);
    bad_check[12] ^= 0x01;
    std::vector<uint8_t> bad_end = upflow_frame(11, 22, 33, 44);
    bad_end[13] = 0x56;
    const std::vector<uint8_t> cut(bad_end.begin(), bad_end.begin() + 8);
    std::vector<uint8_t> bad_length = upflow_frame(11, 22, 33, 44);
    bad_length[1] = 0x0B;
    struct Case {
        const char *what;
        std::vector<uint8_t> after;
        int frames;
    };
    const Case CASES[] = {
        {"wrong checksum", bad_check, 0},
        {"wrong end byte", bad_end, 0},
        {"frame cut off", cut, 0},
        {"wrong length byte", bad_length, 0},
    };
    for (const Case &c : CASES) {
        HK_UPFLOWParser p;
        ASSERT_EQ(feed(p, good), 1) << c.what;
        EXPECT_EQ(feed(p, c.after), c.frames) << c.what;
        EXPECT_EQ(p.frame().flow_x, -300) << c.what;
        EXPECT_EQ(p.frame().flow_y, 400) << c.what;
        EXPECT_EQ(p.frame().integration_timespan_us, 20000U) << c.what;
        EXPECT_EQ(p.frame().quality, 150) << c.what;
        // The parser finds its way back: a cut-off frame takes the next
        // one's bytes as its own and fails, the one after is framed.
        EXPECT_GE(feed(p, cat({upflow_frame(1, 2, 3, 4), upflow_frame(1, 2, 3, 4)})), 1)
            << c.what;
        EXPECT_EQ(p.frame().flow_x, 1) << c.what;
    }
}

TEST(UPFLOWParser, BurstsWithNoiseBetweenFrames)
{
    HK_UPFLOWParser p;
    const std::vector<uint8_t> s = cat({{0x55, 0x00},
                                        upflow_frame(1, 1, 1000, 1),
                                        {0xFE, 0x01},
                                        upflow_frame(2, 2, 2000, 2),
                                        upflow_frame(3, 3, 3000, 3)});
    EXPECT_EQ(feed(p, s), 3);
    EXPECT_EQ(p.frame().flow_x, 3);
    EXPECT_EQ(p.frame().integration_timespan_us, 3000U);
}

} // namespace
