#pragma once
// HK_Compass_IST8310: the driver of an iSentek IST8310 magnetometer on I2C
// (addresses 0x0C to 0x0F). probe() resets the chip (CNTL2 0x0B bit 0) and
// identifies it by WAI (0x00) reading 0x10, resets it again until the reset
// bit reads clear, sets 16 times averaging on both axes groups (AVGCNTL
// 0x41 = 0x24) and the pulse duration (PDCNTL 0x42 = 0xC0), and registers
// one compass.
//
// The chip runs in single-measurement mode: every 10 ms the callback reads
// the result of the conversion it started 10 ms earlier (6 bytes from
// 0x03, X, Y, Z little-endian at 0.3 µT = 3 mG per count) and at once
// starts the next (CNTL1 0x0A = 0x01), re-phasing itself to 10 ms from that
// start. A start that failed to reach the chip makes the next callback
// only start a conversion. Results outside the chip's range (X and Y
// ±1600 µT = 5334 counts, Z ±2500 µT = 8334 counts) are dropped.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_IST8310 : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no IST8310 answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // The periodic callback, public for tests.
    void timer();

    // Registers (datasheet register map).
    static constexpr uint8_t REG_WAI = 0x00;
    static constexpr uint8_t REG_DATA_X_L = 0x03;
    static constexpr uint8_t REG_CNTL1 = 0x0A;
    static constexpr uint8_t REG_CNTL2 = 0x0B;
    static constexpr uint8_t REG_AVGCNTL = 0x41;
    static constexpr uint8_t REG_PDCNTL = 0x42;
    static constexpr uint8_t WAI_VALUE = 0x10;
    static constexpr uint8_t CNTL1_SINGLE = 0x01;
    static constexpr uint8_t CNTL2_SRST = 0x01;
    static constexpr uint8_t AVGCNTL_16X = 0x24;
    static constexpr uint8_t PDCNTL_NORMAL = 0xC0;
    static constexpr uint8_t DEVICE_TYPE = 10;
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr float MG_PER_LSB = 3.0f;
    static constexpr int16_t XY_RANGE_LSB = 5334;
    static constexpr int16_t Z_RANGE_LSB = 8334;

private:
    friend class HK_Compass_Backend;
    HK_Compass_IST8310(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool reset_and_configure();
    void start_conversion();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    HK_HAL::Device::PeriodicHandle _periodic = nullptr;
    uint8_t _compass_instance = 0;
    bool _force_external;
    bool _skip_next = false;
    Rotation _rotation;
};
