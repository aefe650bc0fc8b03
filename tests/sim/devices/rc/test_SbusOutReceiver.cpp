// The SBUS-output receiver model: frames packed by the tests' own encoder
// decode to their values; bytes sent with another line setting show as
// framing or parity errors; a gap splits frames; a wrong length, start or
// end byte is a layout error.
#include <gtest/gtest.h>

#include <vector>

#include "sim/devices/rc/SbusOutReceiver.hpp"

namespace {

using sim::SbusOutReceiver;

// An SBUS frame: 0x0F, sixteen 11-bit values, bit 0 of value 0 first
// (bit k of the stream is bit k % 8 of data byte k / 8), flags, 0x00.
std::vector<uint8_t> encode(const std::vector<uint16_t> &values, uint8_t flags = 0)
{
    std::vector<uint8_t> f(25, 0);
    f[0] = 0x0F;
    for (size_t ch = 0; ch < 16; ch++) {
        const uint16_t v = ch < values.size() ? values[ch] : 0;
        for (int bit = 0; bit < 11; bit++) {
            const size_t k = ch * 11 + size_t(bit);
            if ((v >> bit) & 1) {
                f[1 + k / 8] = uint8_t(f[1 + k / 8] | (1U << (k % 8)));
            }
        }
    }
    f[23] = flags;
    return f;
}

const sim::UsartModel::Line SBUS_LINE = {100000, 1, 2};

TEST(SbusOutReceiver, FramesDecodeToTheirValues)
{
    const std::vector<std::vector<uint16_t>> cases = {
        {1, 1001, 1601, 2047, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {0, 2047, 0, 2047, 0, 2047, 0, 2047, 0, 2047, 0, 2047, 0, 2047, 0, 2047},
        {1024, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2046, 1365, 682, 341},
    };
    SbusOutReceiver rx(nullptr);
    uint64_t t = 1000000;
    for (const auto &values : cases) {
        const std::vector<uint8_t> f = encode(values, 0x0C);
        rx.on_bytes(f.data(), f.size(), t, SBUS_LINE);
        t += 20000;
    }
    rx.flush();
    ASSERT_EQ(rx.frames().size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        const SbusOutReceiver::Frame &f = rx.frames()[i];
        EXPECT_EQ(f.at_us, 1000000u + i * 20000u);
        EXPECT_FALSE(f.framing_error || f.parity_error || f.layout_error);
        EXPECT_EQ(f.flags, 0x0C);
        for (size_t ch = 0; ch < 16; ch++) {
            EXPECT_EQ(f.values[ch], cases[i][ch]) << ch;
        }
    }
}

TEST(SbusOutReceiver, LineSettingsAndLayoutFaults)
{
    struct Case {
        const char *what;
        sim::UsartModel::Line line;
        std::vector<uint8_t> bytes;
        bool framing, parity, layout;
    };
    const std::vector<uint8_t> good = encode({1000});
    std::vector<uint8_t> bad_start = good;
    bad_start[0] = 0x0E;
    std::vector<uint8_t> bad_end = good;
    bad_end[24] = 0x04;
    const std::vector<uint8_t> short_frame(good.begin(), good.end() - 1);
    std::vector<uint8_t> long_frame = good;
    long_frame.push_back(0x0F);
    const Case cases[] = {
        {"right", SBUS_LINE, good, false, false, false},
        {"115200 baud", {115200, 1, 2}, good, true, false, false},
        {"one stop bit", {100000, 1, 1}, good, true, false, false},
        {"no parity", {100000, 0, 2}, good, false, true, false},
        {"odd parity", {100000, 2, 2}, good, false, true, false},
        {"start byte", SBUS_LINE, bad_start, false, false, true},
        {"end byte", SBUS_LINE, bad_end, false, false, true},
        {"24 bytes", SBUS_LINE, short_frame, false, false, true},
        {"26 bytes", SBUS_LINE, long_frame, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SbusOutReceiver rx(nullptr);
        rx.on_bytes(c.bytes.data(), c.bytes.size(), 5000, c.line);
        rx.flush();
        ASSERT_EQ(rx.frames().size(), 1u);
        const SbusOutReceiver::Frame &f = rx.frames()[0];
        EXPECT_EQ(f.framing_error, c.framing);
        EXPECT_EQ(f.parity_error, c.parity);
        EXPECT_EQ(f.layout_error, c.layout);
        EXPECT_EQ(f.length, c.bytes.size());
    }
}

TEST(SbusOutReceiver, BytesAGapApartStartANewFrame)
{
    const std::vector<uint8_t> f = encode({500, 600});
    SbusOutReceiver rx(nullptr);
    // Byte by byte, 120 µs apart (100000 baud, 12 bits): one frame.
    for (size_t i = 0; i < f.size(); i++) {
        rx.on_bytes(&f[i], 1, 10000 + i * 120, SBUS_LINE);
    }
    // The next frame's first 10 bytes, then a gap of 1.2 ms, the rest.
    for (size_t i = 0; i < f.size(); i++) {
        rx.on_bytes(&f[i], 1, 30000 + i * 120 + (i >= 10 ? 1200 : 0), SBUS_LINE);
    }
    rx.flush();
    ASSERT_EQ(rx.frames().size(), 3u);
    EXPECT_FALSE(rx.frames()[0].layout_error);
    EXPECT_EQ(rx.frames()[0].values[1], 600);
    EXPECT_EQ(rx.frames()[1].at_us, 30000u);
    EXPECT_TRUE(rx.frames()[1].layout_error);
    EXPECT_EQ(rx.frames()[1].length, 10);
    EXPECT_TRUE(rx.frames()[2].layout_error);
    EXPECT_EQ(rx.frames()[2].length, 15);
}

} // namespace
