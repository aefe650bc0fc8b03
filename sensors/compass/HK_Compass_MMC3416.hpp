#pragma once
// HK_Compass_MMC3416: the driver of a MEMSIC MMC3416xPJ magnetometer on
// I2C (0x30). probe() identifies the chip by its product id (0x20 reading
// 0x06), resets it and registers one compass.
//
// The chip's bridges carry an offset of their own that flips with the
// magnetisation: after a SET pulse a reading is offset + field, after a
// RESET pulse offset - field. A 10 ms callback runs the cycle
//   0 refill the pulse capacitor
//   1 (after 50 ms, once charged) SET, measure
//   2 read the SET result, refill
//   3 (after 50 ms, once charged) RESET, measure
//   4 read the RESET result: field = (SET - RESET) / 2, offset estimate
//     = (SET + RESET) / 2, kept as 0.95 old + 0.05 new; measure
//   5 read a plain result after RESET: field = offset - reading; up to 50,
//     then a new SET/RESET cycle
// with 16-bit results centred on 32768 at 2048 counts per gauss (0.48828125
// mG a count; 0.24414063 for the half difference). The published y is
// negated (the chip's y axis points the other way). A cycle that has
// accumulated nothing for 500 ms starts again at 0.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_MMC3416 : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no MMC3416 answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // One step of the measurement cycle (the periodic callback), public for
    // tests.
    void timer();
    // The current offset estimate, mG (tests).
    const Vector3<float> &offset_mg() const { return _offset; }

    // Registers (datasheet register map).
    static constexpr uint8_t REG_XOUT_L = 0x00;
    static constexpr uint8_t REG_STATUS = 0x06;
    static constexpr uint8_t REG_CONTROL0 = 0x07;
    static constexpr uint8_t REG_CONTROL1 = 0x08;
    static constexpr uint8_t REG_PRODUCT_ID = 0x20;
    static constexpr uint8_t PRODUCT_ID = 0x06;
    static constexpr uint8_t CONTROL0_REFILL = 0x80;
    static constexpr uint8_t CONTROL0_RESET = 0x40;
    static constexpr uint8_t CONTROL0_SET = 0x20;
    static constexpr uint8_t CONTROL0_MEASURE = 0x01;
    static constexpr uint8_t CONTROL1_SW_RESET = 0x80;
    static constexpr uint8_t STATUS_DONE = 0x01;
    static constexpr uint8_t STATUS_CHARGING = 0x02;
    static constexpr uint8_t DEVICE_TYPE = 12;
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr uint32_t REFILL_MS = 50;
    static constexpr uint32_t RESTART_MS = 500;
    static constexpr uint16_t PLAIN_MEASUREMENTS = 50;
    static constexpr float HALF_MG_PER_LSB = 0.24414063f;
    static constexpr float MG_PER_LSB = 0.48828125f;

private:
    friend class HK_Compass_Backend;
    HK_Compass_MMC3416(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool read_data(uint16_t data[3]);
    bool refill();
    void publish(Vector3<float> field_mg);

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    uint8_t _state = 0;
    uint32_t _refill_start_ms = 0;
    uint32_t _last_sample_ms = 0;
    uint16_t _set_data[3] = {};
    Vector3<float> _offset;
    bool _have_offset = false;
    uint16_t _plain_count = 0;
    bool _force_external;
    Rotation _rotation;
};
