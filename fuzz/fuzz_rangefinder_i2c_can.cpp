// libFuzzer target: the I2C rangefinders' replies and arbitrary CAN frames.
// The first byte picks a driver. An I2C driver is detected against a
// device whose every read returns the next input bytes (zeros once they
// run out), then its bus callback and the main thread's update run in
// turn; a CAN driver is fed the rest of the input as frames (4 bytes id
// little-endian, 1 length byte, 8 data bytes). Checks what every driver
// promises: a finite, non-negative distance and a status the front end
// knows.
//
// 32-bit like the firmware, on the unit tests' fake HAL (clock, console,
// scheduler whose delays return at once).
#include "hal/I2CDevice.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake_TFMiniPlus.hpp"
#include "sensors/rangefinder/HK_RangeFinder_LightWareI2C.hpp"
#include "sensors/rangefinder/HK_RangeFinder_MaxsonarI2CXL.hpp"
#include "sensors/rangefinder/HK_RangeFinder_NRA24_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_PulsedLightLRF.hpp"
#include "sensors/rangefinder/HK_RangeFinder_TOFSenseP_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_TeraRangerI2C.hpp"
#include "sensors/rangefinder/HK_RangeFinder_USD1_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_VL53L0X.hpp"
#include "sensors/rangefinder/HK_RangeFinder_VL53L1X.hpp"
#include "tests/hal/HalFakes.cpp"

#include <stddef.h>
#include <stdint.h>

namespace {

class FuzzDevice : public HK_HAL::I2CDevice {
public:
    const uint8_t *data = nullptr;
    size_t len = 0;
    PeriodicCb callback;

    bool set_speed(Speed) override { return true; }
    bool transfer(const uint8_t *, uint32_t, uint8_t *recv, uint32_t recv_len) override
    {
        for (uint32_t i = 0; i < recv_len; i++) {
            recv[i] = len > 0 ? *data : 0;
            if (len > 0) {
                data++;
                len--;
            }
        }
        return true;
    }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb cb) override
    {
        callback = cb;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
    void place(uint8_t address) { set_device_address(address); }
};

void check(const RangeFinder::RangeFinder_State &state)
{
    if (!(state.distance_m >= 0.0f) || state.distance_m > 1.0e9f ||
        uint8_t(state.status) > uint8_t(RangeFinder::Status::Good)) {
        __builtin_trap();
    }
}

HK_RangeFinder_Backend *detect_i2c(uint8_t which, RangeFinder::RangeFinder_State &st,
                                   HK_RangeFinder_Params &p, FuzzDevice *dev)
{
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> own(dev);
    switch (which) {
    case 0:
        return HK_RangeFinder_PulsedLightLRF::detect(st, p, std::move(own),
                                                     RangeFinder::Type::PLI2C);
    case 1:
        return HK_RangeFinder_PulsedLightLRF::detect(st, p, std::move(own),
                                                     RangeFinder::Type::PLI2CV3);
    case 2:
        return HK_RangeFinder_PulsedLightLRF::detect(st, p, std::move(own),
                                                     RangeFinder::Type::PLI2CV3HP);
    case 3:
        return HK_RangeFinder_LightWareI2C::detect(st, p, std::move(own));
    case 4:
        return HK_RangeFinder_VL53L0X::detect(st, p, std::move(own));
    case 5:
        return HK_RangeFinder_VL53L1X::detect(st, p, std::move(own),
                                              HK_RangeFinder_VL53L1X::DistanceMode::Long);
    case 6:
        return HK_RangeFinder_TeraRangerI2C::detect(st, p, std::move(own));
    case 7:
        return HK_RangeFinder_Benewake_TFMiniPlus::detect(st, p, std::move(own));
    default:
        return HK_RangeFinder_MaxsonarI2CXL::detect(st, p, std::move(own));
    }
}

HK_RangeFinder_Backend_CAN *make_can(uint8_t which, RangeFinder::RangeFinder_State &st,
                                     HK_RangeFinder_Params &p)
{
    switch (which) {
    case 0:
        return new HK_RangeFinder_USD1_CAN(st, p);
    case 1:
        return new HK_RangeFinder_Benewake_CAN(st, p);
    case 2:
        return new HK_RangeFinder_TOFSenseP_CAN(st, p);
    default:
        return new HK_RangeFinder_NRA24_CAN(st, p);
    }
}

constexpr uint8_t I2C_DRIVERS = 9;
constexpr uint8_t CAN_DRIVERS = 4;
constexpr size_t FRAME_BYTES = 13;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    hal_test::reset();
    hal_test::set_time_us(10000000);
    RangeFinder::RangeFinder_State state{};
    HK_RangeFinder_Params params;
    const uint8_t which = uint8_t(data[0] % (I2C_DRIVERS + CAN_DRIVERS));
    // Settings the limits read: RECV_ID and SNR_MIN from the second byte.
    const uint8_t knobs = data[1];
    data += 2;
    size -= 2;
    if (which < I2C_DRIVERS) {
        FuzzDevice *dev = new FuzzDevice();
        dev->place(0x29);
        dev->data = data;
        dev->len = size;
        HK_RangeFinder_Backend *b = detect_i2c(which, state, params, dev);
        if (b == nullptr) {
            return 0; // the device went with the refused driver
        }
        for (int i = 0; i < 64 && dev->len > 0; i++) {
            if (dev->callback) {
                dev->callback();
            }
            hal_test::set_time_us(hal_test::now_us() + ((i % 7) == 6 ? 300000U : 20000U));
            b->update();
            check(state);
        }
        delete b;
        return 0;
    }
    HK_RangeFinder_Backend_CAN *b = make_can(uint8_t(which - I2C_DRIVERS), state, params);
    b->receive_id.set((knobs & 0x80) != 0 ? int32_t(knobs & 0x0F) : 0);
    b->snr_min.set((knobs & 0x40) != 0 ? int32_t(knobs & 0x3F) : 0);
    for (size_t ofs = 0; ofs + FRAME_BYTES <= size; ofs += FRAME_BYTES) {
        const uint8_t *f = data + ofs;
        const uint32_t id =
            uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
        HK_HAL::CANFrame frame(id, f + 5, uint8_t(f[4] % 9));
        (void)b->handle_frame(frame);
        hal_test::set_time_us(hal_test::now_us() + ((f[4] & 0x80) != 0 ? 250000U : 10000U));
        b->update();
        check(state);
    }
    delete b;
    return 0;
}
