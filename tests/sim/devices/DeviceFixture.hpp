// A chip model on a test bench: a world at rest, its truth history, a
// clock the test sets, and SPI transactions as the bus model makes them
// (select, bytes, deselect).
#pragma once

#include "sim/board/SpiDeviceModel.hpp"
#include "sim/devices/TruthHistory.hpp"
#include "tests/sim/world/SimWorldFixture.hpp"

#include <cstdint>
#include <vector>

namespace devtest {

struct FakeClock final : sim::VirtualClockPort {
    uint64_t now = 0;
    uint64_t now_us() const override { return now; }
    bool schedule_at_us(uint64_t, Callback, void *) override { return false; }
};

struct Bench {
    simtest::SimWorld world{sim::Frame::ROVER};
    FakeClock clock;
    sim::TruthHistory history{world.world};

    Bench() { world.world.set_recorder(&history); }

    // Advances the clock, stepping the world at 1 kHz along.
    void advance_us(uint64_t us)
    {
        const uint64_t end = clock.now + us;
        while (clock.now < end) {
            const uint64_t next_step = (clock.now / 1000 + 1) * 1000;
            clock.now = next_step < end ? next_step : end;
            if (clock.now == next_step) {
                EXPECT_TRUE(world.world.step(0.001));
            }
        }
    }
};

// One transaction: sends tx (padded with fill to n bytes), returns MISO.
inline std::vector<uint8_t> xfer(sim::SpiDeviceModel &dev, std::vector<uint8_t> tx, size_t n = 0,
                                 uint8_t fill = 0x00)
{
    if (tx.size() < n) {
        tx.resize(n, fill);
    }
    std::vector<uint8_t> rx;
    dev.select();
    for (uint8_t b : tx) {
        rx.push_back(dev.exchange(b));
    }
    dev.deselect();
    return rx;
}

inline int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

} // namespace devtest
