// The IR-LOCK camera's byte stream and lens on a byte buffer: finding the
// sync after stray bytes, the limit on the search, nothing seen, failed
// reads, the checksum, blocks reaching outside the image, and the lens
// mapping's centre, symmetry and field of view.
#include "sensors/irlock/HK_IRLockFrame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Bytes handed out in order; reads past the end fail, as would a bus
// transfer that was not acknowledged.
class Buffer : public HK_IRLockBytes {
public:
    std::vector<uint8_t> data;
    size_t pos = 0;
    bool read(uint8_t *buf, uint8_t n) override
    {
        if (pos + n > data.size()) {
            return false;
        }
        for (uint8_t i = 0; i < n; i++) {
            buf[i] = data[pos++];
        }
        return true;
    }
};

void put16(std::vector<uint8_t> &v, uint16_t w)
{
    v.push_back(uint8_t(w & 0xFF));
    v.push_back(uint8_t(w >> 8));
}

// A frame: the sync, then one block (checksum worked as the sum of the
// five words unless given).
std::vector<uint8_t> frame(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int checksum = -1)
{
    std::vector<uint8_t> v = {0x55, 0xAA, 0x55, 0xAA};
    const uint16_t sig = 1;
    put16(v, checksum >= 0 ? uint16_t(checksum) : uint16_t(sig + x + y + w + h));
    put16(v, sig);
    put16(v, x);
    put16(v, y);
    put16(v, w);
    put16(v, h);
    return v;
}

TEST(IRLockFrame, BlocksAreFoundAndCheckedInTheStream)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> before;
        std::vector<uint8_t> frame;
        bool ok;
    };
    const std::vector<uint8_t> good = frame(160, 100, 10, 8);
    const std::vector<uint8_t> stray36(36, 0x33);
    const std::vector<uint8_t> stray41(41, 0x33);
    std::vector<uint8_t> cut = good;
    cut.resize(cut.size() - 1);
    const Case cases[] = {
        {"sync first", {}, good, true},
        {"after stray bytes", {0x12, 0xAA, 0x55}, good, true},
        {"40 bytes shifted in", stray36, good, true},
        {"41 bytes shifted in", stray41, good, false},
        {"nothing seen", {0, 0, 0, 0}, good, false},
        {"a zero byte shifted in", {0x12, 0x34, 0x56, 0x78, 0x00}, good, false},
        {"bad checksum", {}, frame(160, 100, 10, 8, 1234), false},
        {"block cut short", {}, cut, false},
        // Corners 155..165 fit; 315 + 5 = 320 is past the last column.
        {"touching the right edge", {}, frame(314, 100, 10, 8), true},
        {"past the right edge", {}, frame(315, 100, 10, 8), false},
        {"past the left edge", {}, frame(4, 100, 10, 8), false},
        {"past the bottom edge", {}, frame(160, 196, 10, 8), false},
        {"past the top edge", {}, frame(160, 3, 10, 8), false},
        // A width that would wrap below zero in 16 bits.
        {"wider than the image", {}, frame(10, 100, 65000, 8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buffer b;
        b.data = c.before;
        b.data.insert(b.data.end(), c.frame.begin(), c.frame.end());
        HK_IRLockBlock block = {};
        EXPECT_EQ(HK_IRLockFrame::read_block(b, block), c.ok);
        if (c.ok) {
            EXPECT_EQ(block.signature, 1);
            EXPECT_EQ(block.height, 8);
        }
    }
}

TEST(IRLockFrame, LensMapsTheCentreAheadAndTheEdgesSymmetrically)
{
    float X = 1.0f;
    float Y = 1.0f;
    // The optical centre looks straight ahead.
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(160.0f, 100.0f, X, Y));
    EXPECT_NEAR(X, 0.0f, 1e-5f);
    EXPECT_NEAR(Y, 0.0f, 1e-5f);
    // Mirror pixels map to mirror points, right and down positive.
    float Xl = 0.0f, Yl = 0.0f, Xr = 0.0f, Yr = 0.0f;
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(60.0f, 40.0f, Xl, Yl));
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(260.0f, 160.0f, Xr, Yr));
    EXPECT_LT(Xl, 0.0f);
    EXPECT_LT(Yl, 0.0f);
    EXPECT_NEAR(Xl, -Xr, 1e-3f);
    EXPECT_NEAR(Yl, -Yr, 1e-3f);
    // The image's edges lie some 28 degrees either side and 17 above and
    // below (a lens of about 56 x 34 degrees).
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(0.0f, 100.0f, X, Y));
    EXPECT_NEAR(std::atan(-X) * 57.29578f, 28.0f, 1.5f);
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(160.0f, 0.0f, X, Y));
    EXPECT_NEAR(std::atan(-Y) * 57.29578f, 17.5f, 1.5f);
    // Outside the image there is no mapping.
    const float outside[][2] = {
        {-1.0f, 100.0f}, {320.0f, 100.0f}, {160.0f, -0.5f}, {160.0f, 200.0f}, {NAN, 100.0f}};
    for (const auto &p : outside) {
        EXPECT_FALSE(HK_IRLockFrame::pixel_to_plane(p[0], p[1], X, Y)) << p[0] << " " << p[1];
    }
    // A block's centre is the mean of its corners' mappings.
    HK_IRLockBlock block = {0, 1, 200, 120, 20, 10};
    ASSERT_TRUE(HK_IRLockFrame::target(block, X, Y));
    float X0 = 0.0f, Y0 = 0.0f, X1 = 0.0f, Y1 = 0.0f;
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(190.0f, 115.0f, X0, Y0));
    ASSERT_TRUE(HK_IRLockFrame::pixel_to_plane(210.0f, 125.0f, X1, Y1));
    EXPECT_FLOAT_EQ(X, 0.5f * (X0 + X1));
    EXPECT_FLOAT_EQ(Y, 0.5f * (Y0 + Y1));
}

} // namespace
