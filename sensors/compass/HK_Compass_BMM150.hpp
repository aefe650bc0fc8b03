#pragma once
// HK_Compass_BMM150: the driver of a Bosch BMM150 magnetometer. probe()
// soft-resets and powers the chip, checks its id (0x32), reads the factory
// trim registers (21 bytes from 0x5D, read twice until both reads agree)
// and sets regular preset repetitions (XY 47, Z 83) at 10 Hz in normal
// mode through checked registers. A bus callback every 16.667 ms reads
// the data and Hall resistance; with data ready it applies the chip's
// integer trim compensation (1/16 µT per LSB, so / 16 × 10 mG) and
// accumulates at most 10 samples. A chip silent for 250 ms is powered up
// again.
//
// Owns its device. Context: probe() at start-up (main thread); _update()
// in the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_BMM150 : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no BMM150 answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // One data read (the periodic callback), public for tests.
    void _update();
    uint8_t instance() const { return _compass_instance; }

    // The trim values (register names of the chip's trim area).
    struct Trim {
        int8_t dig_x1, dig_y1, dig_x2, dig_y2;
        uint16_t dig_z1;
        int16_t dig_z2, dig_z3, dig_z4;
        uint8_t dig_xy1;
        int8_t dig_xy2;
        uint16_t dig_xyz1;
    };
    // The compensation formulas: v is the raw axis, r the Hall resistance;
    // results in 1/16 µT.
    int16_t _compensate_xy(int16_t v, uint32_t r, int32_t t1, int32_t t2) const;
    int16_t _compensate_z(int16_t v, uint32_t r) const;
    void set_trim(const Trim &t) { _trim = t; }
    const Trim &trim() const { return _trim; }

    static constexpr uint8_t REG_CHIP_ID = 0x40;
    static constexpr uint8_t REG_DATA_X_LSB = 0x42;
    static constexpr uint8_t REG_POWER_CONTROL = 0x4B;
    static constexpr uint8_t REG_OP_MODE = 0x4C;
    static constexpr uint8_t REG_REP_XY = 0x51;
    static constexpr uint8_t REG_REP_Z = 0x52;
    static constexpr uint8_t REG_DIG_X1 = 0x5D;
    static constexpr uint8_t CHIP_ID_VALUE = 0x32;
    static constexpr uint8_t POWER_SOFT_RESET = 0x82;
    static constexpr uint8_t POWER_ON = 0x01;
    static constexpr uint8_t DEVICE_TYPE = 5;
    static constexpr uint32_t PERIOD_US = 16667;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr uint32_t SILENCE_RESET_MS = 250;
    static constexpr uint8_t TRIM_BYTES = 21;

private:
    friend class HK_Compass_Backend;
    HK_Compass_BMM150(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool power_up_and_identify();
    bool _load_trim_values();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    bool _force_external;
    Rotation _rotation;
    Trim _trim = {};
    uint32_t _last_read_ms = 0;
};
