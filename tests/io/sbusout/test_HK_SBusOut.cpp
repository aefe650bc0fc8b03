// The SBUS repeat of the outputs: frame layout read back as an SBUS
// receiver unpacks it, the encoding of pulse widths, and the frame rate.
#include <gtest/gtest.h>

#include <vector>

#include "hal/Empty/Empty_UARTDriver.hpp"
#include "io/sbusout/HK_SBusOut.hpp"

namespace {

// A receiver's view: value i is bits 11i .. 11i+10 of bytes 1..22, least
// significant bit first.
std::vector<uint16_t> unpack(const uint8_t *frame)
{
    std::vector<uint16_t> v(16, 0);
    for (int i = 0; i < 16; i++) {
        for (int b = 0; b < 11; b++) {
            const int bit = 11 * i + b;
            if (frame[1 + bit / 8] & (1 << (bit % 8))) {
                v[size_t(i)] = uint16_t(v[size_t(i)] | (1 << b));
            }
        }
    }
    return v;
}

TEST(HK_SBusOut, FrameLayoutAndPulseEncoding)
{
    // (p - 875) * 1.6 + 1, from 875 µs (1) up to the 11-bit limit.
    const uint16_t pulses[16] = {875, 1500, 1875, 2200, 0, 1000, 2000, 2154, 2155, 900};
    const uint16_t expected[16] = {1, 1001, 1601, 2047, 1, 201, 1801, 2047, 2047, 41,
                                   1, 1, 1, 1, 1, 1};
    uint8_t frame[HK_SBusOut::FRAME_BYTES];
    HK_SBusOut::format_frame(pulses, 10, frame);
    EXPECT_EQ(frame[0], 0x0F);
    EXPECT_EQ(frame[23], 0); // flags: no failsafe, no lost frame
    EXPECT_EQ(frame[24], 0);
    const std::vector<uint16_t> v = unpack(frame);
    for (size_t i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i], expected[i]);
    }
}

TEST(HK_SBusOut, FrameIntervalForEachRate)
{
    const struct {
        int16_t rate_hz;
        uint32_t interval_us;
    } cases[] = {
        {50, 19500}, {10, 99500}, // 32-bit: no wrap below 16 Hz
        {1, 999500}, {300, 3700}, // never faster than 3.7 ms
        {0, 19500},  {-3, 19500}, // an unusable rate sends at 50 Hz
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate_hz);
        EXPECT_EQ(HK_SBusOut::frame_interval_us(c.rate_hz), c.interval_us);
    }
}

struct FramePort : Empty::UARTDriver {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t txspace() override { return 1024; }
    bool is_initialized() override { return true; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        frames.emplace_back(buffer, buffer + size);
        return size;
    }
};

FramePort g_port;
HK_HAL::UARTDriver *find_port()
{
    return &g_port;
}
HK_HAL::UARTDriver *no_port()
{
    return nullptr;
}
void pulses(uint16_t v[16])
{
    for (int i = 0; i < 16; i++) {
        v[i] = 1500;
    }
}

TEST(HK_SBusOut, SendsOneFrameEachIntervalOnItsPort)
{
    const struct {
        int16_t rate_hz;
        uint32_t spacing_us;
    } cases[] = {{50, 20000}, {10, 100000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate_hz);
        g_port.frames.clear();
        HK_SBusOut out;
        out.params().rate_hz.set(c.rate_hz);
        out.set_sources(find_port, pulses);
        // The output cycle runs every 2.5 ms; frames go out on the first
        // cycle past the interval.
        std::vector<uint32_t> times;
        for (uint32_t t = 0; t < 1000000; t += 2500) {
            const size_t before = g_port.frames.size();
            out.update(t);
            if (g_port.frames.size() != before) {
                times.push_back(t);
            }
        }
        ASSERT_GE(times.size(), 3U);
        for (size_t i = 1; i < times.size(); i++) {
            EXPECT_EQ(times[i] - times[i - 1], c.spacing_us);
        }
        ASSERT_EQ(g_port.frames[0].size(), size_t(HK_SBusOut::FRAME_BYTES));
        EXPECT_EQ(unpack(g_port.frames[0].data())[15], 1001);
    }

    HK_SBusOut silent;
    silent.set_sources(no_port, pulses);
    g_port.frames.clear();
    for (uint32_t t = 0; t < 100000; t += 2500) {
        silent.update(t);
    }
    EXPECT_TRUE(g_port.frames.empty());
}

} // namespace
