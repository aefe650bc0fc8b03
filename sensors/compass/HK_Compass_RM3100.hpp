#pragma once
// HK_Compass_RM3100: the driver of a PNI RM3100 magnetometer. probe()
// identifies the chip by its cycle-count registers holding their power-on
// 200 on every axis, sets continuous measurement of X, Y and Z at the
// 150 Hz update rate through checked registers (the cycle counts among
// them) and registers one compass. At 200 cycles the chip counts 75 LSB
// per µT, so 0.13333334 mG per LSB. A bus callback every 12.5 ms reads
// the status and, when DRDY is set, the three 24-bit big-endian results,
// accumulating at most 10 samples.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_RM3100 : public HK_Compass_Backend {
public:
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    void timer();

    // Registers (datasheet register map).
    static constexpr uint8_t REG_CMM = 0x01;
    static constexpr uint8_t REG_CCX_MSB = 0x04;
    static constexpr uint8_t REG_TMRC = 0x0B;
    static constexpr uint8_t REG_MX = 0x24;
    static constexpr uint8_t REG_STATUS = 0x34;
    static constexpr uint8_t STATUS_DRDY = 0x80;
    // CMX, CMY, CMZ and START: continuous measurement of every axis.
    static constexpr uint8_t CMM_VALUE = 0x71;
    // Update rate about 150 Hz.
    static constexpr uint8_t TMRC_VALUE = 0x94;
    static constexpr uint8_t CYCLE_COUNT_MSB = 0x00;
    static constexpr uint8_t CYCLE_COUNT_LSB = 0xC8; // 200
    static constexpr uint8_t READ_FLAG_SPI = 0x80;
    static constexpr uint8_t DEVICE_TYPE = 17;
    static constexpr uint32_t PERIOD_US = 12500;
    static constexpr uint32_t MAX_SAMPLES = 10;
    // 75 LSB/µT at 200 cycles.
    static constexpr float MG_PER_LSB = 0.13333334f;

private:
    friend class HK_Compass_Backend;
    HK_Compass_RM3100(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    bool _force_external;
    Rotation _rotation;
    float _scaler = 1.0f;
};
