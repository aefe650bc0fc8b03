// The IR-LOCK bus driver over a fake I2C device that answers each read
// from the camera's current frame: the start-up, a frame becoming the
// line of sight, the 100 ms health window, frames that carry nothing.
#include "sensors/irlock/HK_IRLock_I2C.hpp"

#include "hal/HAL.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The camera: each read takes the next bytes of its current frame; reads
// past it return zeros (nothing more to say).
class FakeCamera : public HK_HAL::I2CDevice {
public:
    std::vector<uint8_t> frame;
    size_t pos = 0;
    uint32_t period_us = 0;
    PeriodicCb callback;
    uint8_t address_read = 0;

    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t p, PeriodicCb cb) override
    {
        period_us = p;
        callback = cb;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
    bool transfer(const uint8_t *, uint32_t send_len, uint8_t *recv, uint32_t n) override
    {
        if (send_len != 0) {
            return false; // the camera takes no commands
        }
        for (uint32_t i = 0; i < n; i++) {
            recv[i] = pos < frame.size() ? frame[pos++] : 0;
        }
        return true;
    }
    // The next read cycle sees frame.
    void show(std::vector<uint8_t> f)
    {
        frame = std::move(f);
        pos = 0;
    }
};

void put16(std::vector<uint8_t> &v, uint16_t w)
{
    v.push_back(uint8_t(w & 0xFF));
    v.push_back(uint8_t(w >> 8));
}

std::vector<uint8_t> block_frame(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    std::vector<uint8_t> v = {0x55, 0xAA, 0x55, 0xAA};
    put16(v, uint16_t(1 + x + y + w + h));
    put16(v, 1);
    put16(v, x);
    put16(v, y);
    put16(v, w);
    put16(v, h);
    return v;
}

class IRLockDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(5000000);
    }
    void advance_ms(uint32_t ms) { hal_test::set_time_us(hal_test::now_us() + ms * 1000ULL); }
};

TEST_F(IRLockDriver, FramesBecomeTheLineOfSightWhileFresh)
{
    FakeCamera *cam = new FakeCamera;
    HK_IRLock_I2C irlock;
    ASSERT_TRUE(irlock.init(HK_HAL::OwnPtr<HK_HAL::I2CDevice>(cam)));
    EXPECT_EQ(cam->period_us, 20000U);
    EXPECT_NE(hal_test::drivers().console.text.find("Starting IRLock on I2C"), std::string::npos);
    Vector3<float> los;
    EXPECT_FALSE(irlock.get_unit_vector_body(los));
    EXPECT_FALSE(irlock.update());
    EXPECT_FALSE(irlock.healthy());

    // The beacon at the image's centre: straight along the camera's axis.
    cam->show(block_frame(160, 100, 6, 4));
    cam->callback();
    EXPECT_TRUE(irlock.update());
    EXPECT_TRUE(irlock.healthy());
    ASSERT_TRUE(irlock.get_unit_vector_body(los));
    EXPECT_NEAR(los.x, 0.0f, 1e-4f);
    EXPECT_NEAR(los.y, 0.0f, 1e-4f);
    EXPECT_NEAR(los.z, 1.0f, 1e-6f);
    EXPECT_FALSE(irlock.update()) << "the same frame is not new";

    // Right of centre and low in the image: los (-Y, X, 1) normalised,
    // with X right and Y down.
    advance_ms(20);
    cam->show(block_frame(240, 150, 6, 4));
    cam->callback();
    EXPECT_TRUE(irlock.update());
    ASSERT_TRUE(irlock.get_unit_vector_body(los));
    EXPECT_LT(los.x, 0.0f);
    EXPECT_GT(los.y, 0.0f);
    EXPECT_NEAR(los.length(), 1.0f, 1e-5f);

    // Nothing seen (zeros), then a block outside the image: the last
    // line of sight stays, and health lapses after 100 ms.
    struct Step {
        std::vector<uint8_t> frame;
        uint32_t after_ms;
        bool healthy;
    };
    const Step steps[] = {
        {{}, 60, true},
        {block_frame(318, 100, 6, 4), 40, true},
        {{}, 20, false},
    };
    for (const Step &s : steps) {
        advance_ms(s.after_ms);
        cam->show(s.frame);
        cam->callback();
        EXPECT_FALSE(irlock.update());
        EXPECT_EQ(irlock.healthy(), s.healthy) << s.after_ms;
    }
    Vector3<float> kept;
    ASSERT_TRUE(irlock.get_unit_vector_body(kept));
    EXPECT_FLOAT_EQ(kept.x, los.x);
}

TEST_F(IRLockDriver, NoDeviceNoStart)
{
    HK_IRLock_I2C irlock;
    EXPECT_FALSE(irlock.init(HK_HAL::OwnPtr<HK_HAL::I2CDevice>()));
    EXPECT_FALSE(irlock.update());
    EXPECT_FALSE(irlock.healthy());
}

} // namespace
